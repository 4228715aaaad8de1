// Millisecond packet tags against the stream's own clocks: pictures timed by
// their VOPs, audio by its samples. Where the tags jump (damage that took
// packets, a joined file whose tags start over), both clocks resume from the
// tags, so audio and video stay in sync after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/picture_clock.h"

namespace tarnel {

struct TagJump {
    size_t packetIndex;
    int64_t expectedMs;  // the tag the clocks expected there
    int64_t tagMs;       // the tag the packet carries (counted on past 2^32 ms)
};

// A clock further than this from the tags is a jump. Clean streams stay far
// closer: tarnel pack tags each packet with its picture's time, and its audio
// starts within one picture interval or audio chunk (at most 72 ms) of it.
constexpr int64_t kTagJumpThresholdMs = 250;

// Times come out on the tags' scale, counted from the first packet's tag:
// each clock is set to the tag of the first packet that reads it, and again
// after each jump.
class TagClock {
public:
    explicit TagClock(int64_t thresholdMs = kTagJumpThresholdMs) : thresholdMs_(thresholdMs) {}

    // Follows one packet in file order. `picture` is the display time of the
    // picture it gives (PictureTracker::pictureTime()), if it gives one;
    // `audio` the audio decoded before it, as samples at the sample rate,
    // if it carries audio. A clock that reads further than the threshold
    // from the tag makes a jump, returned and kept in jumps(); both clocks
    // then resume from this packet's tag (a clock this packet does not read,
    // from the next packet that does).
    std::optional<TagJump> follow(size_t packetIndex, uint32_t tag, const std::optional<StreamTime>& picture,
                                  const std::optional<StreamTime>& audio);

    // After damage the host knows of: both clocks take the next tags they
    // meet, whatever the difference, without a jump.
    void resumeAtNextTags() {
        videoOffset_.reset();
        audioOffset_.reset();
    }

    // A picture time or audio position on the tags' scale, in ticks that
    // hold both its own and milliseconds (30000 for 30000, 1000 for 25);
    // unchanged before the first packet that reads that clock.
    StreamTime pictureTime(const StreamTime& picture) const { return shifted(picture, videoOffset_); }
    StreamTime audioTime(const StreamTime& audio) const { return shifted(audio, audioOffset_); }

    const std::vector<TagJump>& jumps() const { return jumps_; }

private:
    static StreamTime shifted(const StreamTime& time, const std::optional<StreamTime>& offset);
    bool disagrees(int64_t tagTimeMs, const StreamTime& time, int64_t& readingMs) const;

    int64_t thresholdMs_;
    std::optional<int64_t> firstTagMs_;
    int64_t tagMs_ = 0;  // the last tag, counted on past the 32-bit wrap
    uint32_t lastTag_ = 0;
    std::optional<StreamTime> videoOffset_;  // unset: resumes at the next picture
    std::optional<StreamTime> audioOffset_;
    std::vector<TagJump> jumps_;
};

}  // namespace tarnel
