// A picture size as a stream or an option gives it, and the one rule for
// which sizes every front end decodes and shows.
#pragma once

#include <tarnel/tarnel.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel {

// The most pixels a picture of the library's buffer holds: 1280x720.
constexpr int64_t kLargestPictureArea = int64_t(kPictureBytes) * 2 / 3;

// The widest or tallest picture the rule takes: a VOL header's 13-bit
// field, even. The GStreamer decoder's caps template spells it out.
constexpr int kLargestPictureSide = 8190;

struct PictureSize {
    int width = 0;
    int height = 0;

    bool known() const { return width > 0 && height > 0; }
    // Whether the library's picture buffer holds a picture of this size.
    bool fitsLibrary() const { return int64_t(width) * height <= kLargestPictureArea; }
    // Whether the library's picture of this size is the whole picture. Its
    // colour planes are (width / 2) x (height / 2), rounded down: at an odd
    // width or height the last column or row of colour is missing (and a
    // picture one pixel high or wide has none), so those sizes are refused.
    bool shownExactly() const { return known() && width % 2 == 0 && height % 2 == 0 && fitsLibrary(); }
    // Why a picture of this size is not decoded, in the words every front
    // end uses; nothing for a size that is.
    std::optional<std::string> refusal() const {
        if (shownExactly()) return std::nullopt;
        return "picture size " + text() +
               " is not decoded: the library gives whole pictures of even width and height up to " +
               std::to_string(kLargestPictureArea) + " pixels (1280x720)";
    }
    // The bytes of the library's I420 picture: Y, then U and V of (width / 2) x (height / 2).
    size_t i420Bytes() const { return size_t(width) * height + 2 * (size_t(width / 2) * (height / 2)); }
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
    bool operator==(const PictureSize& other) const { return width == other.width && height == other.height; }
    bool operator!=(const PictureSize& other) const { return !(*this == other); }
};

// The picture size of the library instance a stream decodes on, the one
// rule of every front end: the instance holds the audio decoders' state
// too, so front ends that started instances elsewhere would give other PCM.
// `fixed` (the tool's --size, tarneldec's width and height) throughout;
// else 0x0, audio only, until the first VOL with a picture size, then each
// VOL's, a new instance at each VOL of another size. The first instance's:
inline PictureSize firstInstanceSize(const std::optional<PictureSize>& fixed) { return fixed.value_or(PictureSize{}); }
// The size of the instance that takes over from one of `current` at a VOL
// of `volSize`; nothing where the instance goes on.
inline std::optional<PictureSize> instanceSizeAtVol(const std::optional<PictureSize>& fixed, PictureSize current,
                                                    PictureSize volSize) {
    if (fixed || !volSize.known() || volSize == current) return std::nullopt;
    return volSize;
}

}  // namespace tarnel
