/*
 * Converts each packet's audio to 16000 Hz ticks and sums them; the first picture placed fixes an
 * origin from that sum, and every later one is shifted by it.
 */
#include "stream/picture_timeline.h"

#include "stream/audio_codec.h"

namespace tarnel {

StreamTime packetAudioTime(const PacketHeader& header) {
    const AudioCodecInfo* codec = audioCodecByCode(header.audioCodec);
    if (!codec || packetLayoutProblem(header)) return {0, kAudioClockRate};
    return {packetAudioSamples(header, *codec) * (kAudioClockRate / codec->sampleRate), kAudioClockRate};
}

void PictureTimeline::addAudio(const PacketHeader& header) { audio_.ticks += packetAudioTime(header).ticks; }

StreamTime PictureTimeline::place(const StreamTime& vopTime, const StreamTime& audioBeforeItsPacket) {
    const int32_t resolution = vopTime.resolution;
    // In the first picture's ticks, as a container with its time base has it.
    if (!origin_) origin_ = StreamTime{audioBeforeItsPacket.rescaled(resolution) - vopTime.ticks, resolution};
    // With 16000 audio ticks before it, a first VOP at tick 10 of 25 sets origin 15 and lands at
    // 25.
    return {vopTime.ticks + origin_->rescaled(resolution), resolution};
}

}  // namespace tarnel
