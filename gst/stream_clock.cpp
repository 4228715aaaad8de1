/*
 * Turns VOP times, packet tags and audio sample counts into buffer times, in one of two modes
 * chosen by the tag unit. With millisecond tags, both media are timed by tags_ and moved by the
 * same two shifts. With index tags, pictures go through timeline_ and audio runs from audioBase_
 * by its own sample position. Jumps and damage change this shared state, which pictureTime and
 * audioSpan read afterwards.
 */
#include "stream_clock.h"

#include <algorithm>

GType tarnel_tag_unit_get_type(void) {
    static GType type = 0;
    static const GEnumValue values[] = {
        {TARNEL_TAG_UNIT_INDEX, "Tags are not times: pictures timed by their VOPs, audio by its samples", "index"},
        {TARNEL_TAG_UNIT_MS, "Tags are milliseconds: both clocks on the tags' scale, resumed from the tag after a jump", "ms"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("TarnelTagUnit", values));
    return type;
}

GParamSpec* tarnel_tag_unit_param_spec(void) {
    return g_param_spec_enum("tag-unit", "Tag unit", "What the packet headers' tags count", TARNEL_TYPE_TAG_UNIT,
                             TARNEL_TAG_UNIT_INDEX,
                             GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
}

namespace tarnel_gst {

GstClockTime nanoseconds(const tarnel::StreamTime& time) {
    // GstClockTime is unsigned: without the clamp, -1 would turn into GST_CLOCK_TIME_NONE and -2
    // into a huge time.
    return GstClockTime(std::max<int64_t>(time.rescaled(GST_SECOND), 0));
}

std::optional<tarnel::TagJump> StreamClock::followPacket(TarnelTagUnit unit, size_t index, uint32_t tag,
                                                         const std::optional<tarnel::StreamTime>& picture,
                                                         bool audio) {
    if (unit != TARNEL_TAG_UNIT_MS) return std::nullopt;
    std::optional<tarnel::StreamTime> audioTime;
    if (audio) audioTime = audioPosition_;
    auto jump = tags_.follow(index, tag, picture, audioTime);
    // Going back from an expected 5000 ms to a tag of 200 ms adds 4800 ms, so tag 200 still comes
    // out at 5000. A jump forward adds nothing.
    if (jump) {
        // Tags that go back (a joined file) must not take time back with them.
        if (jump->tagMs < jump->expectedMs) joinShift_ += GstClockTime(jump->expectedMs - jump->tagMs) * GST_MSECOND;
        videoDiscont_ = audioDiscont_ = true;
    }
    return jump;
}

void StreamClock::followDamage(TarnelTagUnit unit) {
    videoDiscont_ = audioDiscont_ = true;
    if (unit == TARNEL_TAG_UNIT_MS)
        tags_.resumeAtNextTags();
    else
        audioToNextPicture_ = true;
}

GstClockTime StreamClock::pictureTime(TarnelTagUnit unit, const tarnel::StreamTime& vopTime,
                                      const tarnel::StreamTime& audioBeforeItsPacket) {
    if (unit == TARNEL_TAG_UNIT_MS) return timeShift_ + joinShift_ + nanoseconds(tags_.pictureTime(vopTime));
    return timeShift_ + nanoseconds(timeline_.place(vopTime, audioBeforeItsPacket));
}

void StreamClock::resumeAudioAt(GstClockTime picturePts) {
    if (!audioToNextPicture_ || audioBase_ == GST_CLOCK_TIME_NONE) return;
    const GstClockTime position = nanoseconds(audioPosition_);
    // With the picture at 10 s and 7 s of audio counted, the base becomes 3 s, so the next samples
    // start at 10 s.
    audioBase_ = picturePts > position ? picturePts - position : 0;
    audioToNextPicture_ = false;
}

StreamClock::Span StreamClock::audioSpan(TarnelTagUnit unit, uint64_t samples, int rate) {
    // Audio that starts in index mode starts with the next picture.
    if (audioBase_ == GST_CLOCK_TIME_NONE) audioBase_ = nextPictureTime_;
    // At 8000 Hz, 160 samples are 160 * (16000 / 8000) = 320 ticks, or 20 ms.
    const tarnel::StreamTime end{audioPosition_.ticks + int64_t(samples) * (kAudioPositionRate / rate),
                                 kAudioPositionRate};
    auto onClock = [&](const tarnel::StreamTime& at) {
        return unit == TARNEL_TAG_UNIT_MS ? timeShift_ + joinShift_ + nanoseconds(tags_.audioTime(at))
                                          : audioBase_ + nanoseconds(at);
    };
    // Subtracting two converted times, rather than converting the length, keeps rounding from
    // adding up over consecutive spans.
    const Span span{onClock(audioPosition_), onClock(end) - onClock(audioPosition_)};
    audioPosition_ = end;
    return span;
}

}  // namespace tarnel_gst
