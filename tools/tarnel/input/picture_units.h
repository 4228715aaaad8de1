// An MPEG-4 Part 2 elementary stream file read in blocks and handed out
// one coded picture at a time, split as m4v::splitPictures splits a whole
// stream, so `pack` needs memory for a few pictures only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input_file.h"

namespace tarnel {

class PictureUnitReader {
public:
    // Throws ToolError naming what the file is when its first bytes show
    // another format (AVI, MP4, Matroska, MPEG program or transport
    // stream, H.264, H.265) or no start code.
    explicit PictureUnitReader(const std::string& path);

    // The next unit: headers ahead of a VOP, the VOP, and anything after
    // the last VOP with the last. False at the end.
    bool next(std::vector<uint8_t>& unit);
    const std::string& path() const { return file_.path(); }

private:
    bool fill();  // reads a block; false at the end of the file

    InputFile file_;
    std::vector<uint8_t> segment_;  // bytes since the last unit boundary
    size_t scanned_ = 0;            // of segment_, searched for start codes
    bool segmentHasVop_ = false;
    std::optional<std::vector<uint8_t>> finished_;  // a unit held until the next shows a VOP
    bool first_ = true;
    bool ended_ = false;
};

}  // namespace tarnel
