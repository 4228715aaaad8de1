// Where a stream's pictures sit on its timeline: the one rule that places
// the first picture shown, in every front end.
//
// 0 is the start of the stream's first packet, where the audio clock and
// the picture clock start together. The first picture shown sits at the
// audio of the packets before the one that coded it (the audio of that
// packet plays from the picture on, whether its chunks come ahead of the
// video or behind it); the pictures after it follow by their VOP times
// (PictureClock). So audio that comes before the first picture (a file cut
// inside a group of pictures, or before its first VOL) plays before it, as
// it was recorded, and a file whose first packet holds the VOL and an
// I-VOP starts its pictures at 0.
#pragma once

#include <optional>

#include "stream/packet_stream.h"
#include "stream/picture_clock.h"

namespace tarnel {

// Audio times are counted at this rate, which every codec's rate divides.
constexpr int32_t kAudioClockRate = 16000;

// The audio a packet carries, as the library decodes its chunks; none in a
// packet the library rejects for its layout, or of a codec it lacks.
StreamTime packetAudioTime(const PacketHeader& header);

class PictureTimeline {
public:
    // Follows each packet in file order: audioBefore() is the place of the
    // packet being read, then addAudio() moves the clock past its audio.
    const StreamTime& audioBefore() const { return audio_; }
    void addAudio(const PacketHeader& header);

    // The place of a picture shown, from its VOP's display time and the
    // audioBefore() of the packet that coded it. The first picture placed
    // sets where VOP time 0 falls, to the nearest of its own ticks (where
    // a container in the VOL's time base can put it); the ones after it
    // need no audio.
    StreamTime place(const StreamTime& vopTime, const StreamTime& audioBeforeItsPacket = {});
    bool placed() const { return origin_.has_value(); }

private:
    StreamTime audio_{0, kAudioClockRate};
    std::optional<StreamTime> origin_;  // the timeline's time at VOP time 0
};

}  // namespace tarnel
