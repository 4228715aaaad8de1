/*
 * Puts picture and audio times on the packet tags' scale by adding a stored offset to each clock.
 * For each packet, the tag is first extended past 32 bits, then checked against the clocks already
 * set, and last used to set a clock that has none. Packets must come in file order, as each tag
 * counts from the one before.
 */
#include "stream/tag_clock.h"

#include <cstdint>
#include <cstdlib>
#include <numeric>

namespace tarnel {
namespace {

// Ticks a second that hold both a clock's ticks and whole milliseconds, so
// that a clock resumed at a tag keeps its exact steps.
int32_t commonResolution(int32_t resolution) {
    int64_t common = std::lcm(int64_t(resolution), int64_t(1000));
    // 44100 gives 441000; past 32 bits the clock's own ticks are kept.
    return common <= INT32_MAX ? int32_t(common) : resolution;
}

// The offset that puts `time` at `tagTimeMs`.
StreamTime offsetTo(int64_t tagTimeMs, const StreamTime& time) {
    const int32_t resolution = commonResolution(time.resolution);
    // Tag 500 ms and picture 15015/30000 give 15000 - 15015 = -15 ticks.
    return {StreamTime{tagTimeMs, 1000}.rescaled(resolution) - time.rescaled(resolution), resolution};
}

}  // namespace

StreamTime TagClock::shifted(const StreamTime& time, const std::optional<StreamTime>& offset) {
    if (!offset) return time;
    const int32_t resolution = commonResolution(time.resolution);
    int64_t ticks = offset->resolution == resolution ? offset->ticks : offset->rescaled(resolution);
    return {time.rescaled(resolution) + ticks, resolution};
}

bool TagClock::disagrees(int64_t tagTimeMs, const StreamTime& time, int64_t& readingMs) const {
    readingMs = time.rescaled(1000);
    return std::llabs(tagTimeMs - readingMs) > thresholdMs_;
}

std::optional<TagJump> TagClock::follow(size_t packetIndex, uint32_t tag, const std::optional<StreamTime>& picture,
                                        const std::optional<StreamTime>& audio) {
    if (!firstTagMs_) {
        tagMs_ = tag;
        firstTagMs_ = tagMs_;
    } else {
        // From 4294967290 to 4 the unsigned difference is 10; a small step back turns negative.
        tagMs_ += int32_t(tag - lastTag_);  // forwards or back, across the wrap
    }
    lastTag_ = tag;
    const int64_t tagTimeMs = tagMs_ - *firstTagMs_;

    std::optional<TagJump> jump;
    int64_t readingMs = 0;
    // A picture that disagrees skips the audio check, so readingMs stays the picture's.
    if ((picture && videoOffset_ && disagrees(tagTimeMs, pictureTime(*picture), readingMs)) ||
        (audio && audioOffset_ && disagrees(tagTimeMs, audioTime(*audio), readingMs))) {
        jump = TagJump{packetIndex, *firstTagMs_ + readingMs, tagMs_};
        jumps_.push_back(*jump);
        // Must precede the lines below, which then set the cleared clocks from this tag.
        resumeAtNextTags();
    }
    if (picture && !videoOffset_) videoOffset_ = offsetTo(tagTimeMs, *picture);
    if (audio && !audioOffset_) audioOffset_ = offsetTo(tagTimeMs, *audio);
    return jump;
}

}  // namespace tarnel
