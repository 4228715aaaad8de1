// Picture times from the times the VOPs carry, and the picture rate they
// show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/m4v.h"

namespace tarnel {

// Microseconds: the unit of the times an export plans and the wall clock.
constexpr int64_t kMicrosPerSecond = 1'000'000;

// A time in ticks of 1/resolution s (resolution > 0). For pictures the
// resolution is the VOL's vop_time_increment_resolution, for audio the
// sample rate.
struct StreamTime {
    int64_t ticks = 0;
    int32_t resolution = 1;

    // The same time in ticks of 1/unitsPerSecond s, rounded to the nearest
    // (e.g. 1000 for milliseconds, 1000000000 for nanoseconds).
    int64_t rescaled(int64_t unitsPerSecond) const;
    // Compare instants, whatever their resolutions.
    bool operator==(const StreamTime& other) const;
    bool operator!=(const StreamTime& other) const { return !(*this == other); }
    bool operator<(const StreamTime& other) const;
};

// Follows VOPs in decode order and gives each its display time: the whole
// seconds of modulo_time_base, counted from the previous I-, P- or S-VOP's
// sync point (for a B-VOP, from the reference before that one), with a GOV's
// time code setting the count anew, plus vop_time_increment ticks.
//
// A reference VOP never goes back before the previous one: where seconds
// went missing (damage that took a VOP with modulo_time_base bits, a joined
// stream starting over) the count moves on to the first second that keeps
// the order.
class PictureClock {
public:
    StreamTime follow(const m4v::Vop& vop, const m4v::VolHeader& vol);

private:
    int64_t seconds_ = 0;          // sync point of the last reference VOP
    int64_t previousSeconds_ = 0;  // of the reference before it
    std::optional<StreamTime> lastReference_;
};

// The stream's picture rate: the VOL's fixed rate; else the one step that
// all of `pictureTimes` (display order) show, e.g. 30000/1001 for steps of
// 1001 ticks at 30000; nullopt when the steps differ (a variable rate). With
// fewer than two times, the VOL's own guess (m4v::frameRate). Reduced.
std::optional<m4v::FrameRate> streamFrameRate(const m4v::VolHeader& vol, const std::vector<StreamTime>& pictureTimes);

// Packets probeFrameRate reads by default: a few seconds of pictures.
constexpr size_t kRateProbePackets = 100;

// The rate streamFrameRate gives for the pictures of a packet stream file's
// first `packets` packets, read from their headers and video without
// decoding, so that a front end can write it before the first picture.
// nullopt without a VOL or for a variable rate. Damage is skipped as the
// packet reader skips it, and the step across it does not count. Throws
// StreamError when the file cannot be read.
std::optional<m4v::FrameRate> probeFrameRate(const std::string& path, size_t packets = kRateProbePackets);

}  // namespace tarnel
