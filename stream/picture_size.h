// A picture size as a stream or an option gives it.
#pragma once

#include <tarnel/tarnel.h>

#include <cstdint>
#include <string>

namespace tarnel {

struct PictureSize {
    int width = 0;
    int height = 0;

    bool known() const { return width > 0 && height > 0; }
    // Whether the library's picture buffer holds a picture of this size.
    bool fitsLibrary() const { return int64_t(width) * height * 3 / 2 <= kPictureBytes; }
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
    bool operator==(const PictureSize& other) const { return width == other.width && height == other.height; }
    bool operator!=(const PictureSize& other) const { return !(*this == other); }
};

}  // namespace tarnel
