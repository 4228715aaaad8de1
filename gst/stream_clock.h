// The times tarneldec and tarneldemux give a packet stream's pictures and
// audio: pictures on the stream's timeline (PictureTimeline: the first one
// after the audio ahead of its packet, the others by their VOPs' times)
// or, with millisecond tags, on the tags' scale (TagClock); audio by its
// samples. After damage both leave the gap the stream shows and the next
// buffers are discontinuities.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "stream/picture_clock.h"
#include "stream/picture_timeline.h"
#include "stream/tag_clock.h"

G_BEGIN_DECLS

typedef enum { TARNEL_TAG_UNIT_INDEX, TARNEL_TAG_UNIT_MS } TarnelTagUnit;
#define TARNEL_TYPE_TAG_UNIT (tarnel_tag_unit_get_type())
GType tarnel_tag_unit_get_type(void);
// The "tag-unit" property of the elements that time packets, settable in NULL or READY.
GParamSpec* tarnel_tag_unit_param_spec(void);

G_END_DECLS

namespace tarnel_gst {

GstClockTime nanoseconds(const tarnel::StreamTime& time);

class StreamClock {
public:
    // Times go on from the first packet's, which tarnelparse gives in files
    // (after a seek, the place it lands on).
    void start(GstClockTime firstPacketTime) { timeShift_ = nextPictureTime_ = firstPacketTime; }
    // Moves every time after this later by `delay`.
    void delay(GstClockTime delay) {
        timeShift_ += delay;
        nextPictureTime_ += delay;
    }

    // Follows one packet in file order (its tag, the display time of the
    // picture it gives, whether it carries audio). With millisecond tags a
    // jump in them makes both streams resume from the tags; returned.
    std::optional<tarnel::TagJump> followPacket(TarnelTagUnit unit, size_t index, uint32_t tag,
                                                const std::optional<tarnel::StreamTime>& picture, bool audio);
    // Damage upstream took packets: with millisecond tags both clocks take
    // the next tags; else the audio resumes with the next picture.
    void followDamage(TarnelTagUnit unit);

    // Each packet in file order: audioBefore() is where the packet starts
    // on the audio clock, for the pictures it codes; then addAudio() counts
    // its audio.
    const tarnel::StreamTime& audioBefore() const { return timeline_.audioBefore(); }
    void addAudio(const tarnel::PacketHeader& header) { timeline_.addAudio(header); }
    // A picture's time, from its VOP's and the audioBefore() of the packet
    // that coded it; the first one places the pictures.
    GstClockTime pictureTime(TarnelTagUnit unit, const tarnel::StreamTime& vopTime,
                             const tarnel::StreamTime& audioBeforeItsPacket);
    // Where the last picture pushed ends: index-mode audio starts there.
    void pictureEnds(GstClockTime end) { nextPictureTime_ = end; }
    GstClockTime nextPictureTime() const { return nextPictureTime_; }
    // After damage in index mode the audio goes on from this picture's time.
    void resumeAudioAt(GstClockTime picturePts);

    // Times of the next `samples` of audio at `rate` (which divides
    // kAudioPositionRate): start and duration.
    struct Span {
        GstClockTime pts;
        GstClockTime duration;
    };
    Span audioSpan(TarnelTagUnit unit, uint64_t samples, int rate);
    const tarnel::StreamTime& audioPosition() const { return audioPosition_; }

    // Whether the next buffer of the stream is a discontinuity; reading clears it.
    bool takeVideoDiscont() { return take(videoDiscont_); }
    bool takeAudioDiscont() { return take(audioDiscont_); }

    // Audio positions are counted at this rate, which both codec rates
    // divide, so a change of rate keeps them exact.
    static constexpr int32_t kAudioPositionRate = 16000;

private:
    static bool take(bool& flag) {
        const bool was = flag;
        flag = false;
        return was;
    }

    tarnel::TagClock tags_;
    tarnel::PictureTimeline timeline_;
    GstClockTime timeShift_ = 0;
    GstClockTime joinShift_ = 0;  // millisecond tags that started over: time goes on
    GstClockTime nextPictureTime_ = 0;
    GstClockTime audioBase_ = GST_CLOCK_TIME_NONE;  // of the first audio, index tags
    tarnel::StreamTime audioPosition_{0, kAudioPositionRate};
    bool videoDiscont_ = false;
    bool audioDiscont_ = false;
    bool audioToNextPicture_ = false;
};

}  // namespace tarnel_gst
