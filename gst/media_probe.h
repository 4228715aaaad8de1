// Which media a stream read in push mode holds. Nothing there tells ahead
// (a file's index does, in the packet caps), so the first packets wait
// until both media have shown, at most kPacketsShowingAbsence of them;
// the pad of a medium that did not show is then there, announced, before
// anything is pushed, and a pipeline linked to both pads prerolls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_pads.h"

namespace tarnel_gst {

class MediaProbe {
public:
    struct Held {
        std::vector<uint8_t> bytes;
        uint64_t pts;  // GST_CLOCK_TIME_NONE when upstream gave none
        bool discont;
    };
    enum class Step {
        Hold,     // the packet is kept: go on with the next
        Pass,     // decided before: take this packet as it is
        Release,  // decided now: take released(), this packet last
    };

    // Nothing to find out: upstream tells which media the stream holds, or
    // it is live and nothing may wait.
    void skip() { decided_ = true; }
    bool deciding() const { return !decided_; }
    Step take(const uint8_t* data, size_t size, uint64_t pts, bool discont);
    // At the end of the stream: decided with what showed so far.
    std::vector<Held> finish();
    std::vector<Held> released() { return std::move(held_); }
    // Whether a decided probe saw nothing of the medium.
    bool absent(StreamPads::Kind kind) const { return probed_ && !seen_[kind]; }

private:
    bool decided_ = false;
    bool probed_ = false;  // decided from packets that waited
    bool seen_[2] = {false, false};
    std::vector<Held> held_;
};

}  // namespace tarnel_gst
