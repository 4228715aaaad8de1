// One row per picture a decode shows, for frame-timing analysis: the packet
// and VOP that coded it, its type, display time and coded size, and whether
// it may show damage. `tarnel frames` and Python's frames() print the same
// rows; each adds the picture's MD5 and wall-clock time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream/picture_clock.h"
#include "stream/stream_decoding.h"

namespace tarnel {

struct FrameRow {
    size_t index = 0;    // of the picture, from 0
    size_t packet = 0;   // whose payload held its VOP
    uint64_t offset = 0; // of that packet in the file
    char vop = 'I';      // I, P, B or S
    double pts = 0;      // seconds on the stream's timeline (PictureTimeline): 0 is its first packet
    size_t bytes = 0;    // the VOP's coded size
    bool corrupted = false;  // decoded from references a loss spoiled (the stream layer's rule, picture_loss.h)
};

class FrameTable {
public:
    // The row of a step that shows a new picture.
    std::optional<FrameRow> follow(const DecodedStep& step);

private:
    size_t pictures_ = 0;
};

}  // namespace tarnel
