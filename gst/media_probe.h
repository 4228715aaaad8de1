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
    // Nothing to find out: upstream tells which media the stream holds, or
    // it is live and nothing may wait.
    void skip() { decided_ = true; }
    bool deciding() const { return !decided_; }
    // Whether a decided probe saw nothing of the medium.
    bool absent(StreamPads::Kind kind) const { return probed_ && !seen_[kind]; }

    // One buffer's packet through the probe: `takePacket(data, size, pts,
    // discont)` gets it at once when the media are known, or later with
    // the packets that waited, in order.
    template <typename TakePacket>
    GstFlowReturn feed(StreamPads& pads, const uint8_t* data, size_t size, uint64_t pts, bool discont,
                       TakePacket&& takePacket) {
        switch (take(data, size, pts, discont)) {
            case Step::Hold:
                return GST_FLOW_OK;
            case Step::Pass:
                return takePacket(data, size, pts, discont);
            case Step::Release:
                break;
        }
        return hand(pads, released(), takePacket);
    }
    // At the end of the stream: the packets still waiting go to `takePacket`.
    template <typename TakePacket>
    GstFlowReturn finish(StreamPads& pads, TakePacket&& takePacket) {
        return hand(pads, finish(), takePacket);
    }

private:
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

    Step take(const uint8_t* data, size_t size, uint64_t pts, bool discont);
    // Decided with what showed so far.
    std::vector<Held> finish();
    std::vector<Held> released() { return std::move(held_); }

    // The pad of a medium that did not show (when the other did) is
    // announced before the packets that waited go on.
    template <typename TakePacket>
    GstFlowReturn hand(StreamPads& pads, const std::vector<Held>& packets, TakePacket& takePacket) {
        for (auto kind : {StreamPads::Video, StreamPads::Audio})
            if (absent(kind) && !absent(StreamPads::Kind(1 - kind))) pads.markAbsent(kind);
        for (const Held& packet : packets) {
            const GstFlowReturn flow = takePacket(packet.bytes.data(), packet.bytes.size(), packet.pts, packet.discont);
            if (flow != GST_FLOW_OK) return flow;
        }
        return GST_FLOW_OK;
    }

    bool decided_ = false;
    bool probed_ = false;  // decided from packets that waited
    bool seen_[2] = {false, false};
    std::vector<Held> held_;
};

}  // namespace tarnel_gst
