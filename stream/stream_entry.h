// Where a decoder can take up a packet stream: at a packet whose first VOP
// is an I-VOP, given the video headers (VOS, VO, VOL) ahead of it. A relay's
// late viewer and each recorded segment start there.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"

namespace tarnel {

class StreamEntry {
public:
    // Follows the stream; true when a decoder could start at `packet`
    // (startingBytes). In a stream without video every packet will do.
    bool follow(const Packet& packet);
    // The packet as the first of a stream: its video led by the latest
    // headers when it carries none of its own.
    std::vector<uint8_t> startingBytes(const Packet& packet) const;

private:
    PictureTracker tracker_;
    std::vector<uint8_t> headers_;  // of the latest VOL, up to its first VOP
    bool ownHeaders_ = false;       // the packet followed last carries them
};

}  // namespace tarnel
