/*
 * Paces packets by picture time, or by audio duration until the first picture; the tracker and
 * due_ carry over between calls, so due() takes each packet once, in stream order.
 */
#include "stream/packet_pacer.h"

#include <algorithm>

#include "stream/audio_codec.h"

namespace tarnel {
namespace {

double seconds(const StreamTime& time) { return double(time.ticks) / time.resolution; }

double audioSeconds(const PacketHeader& header) {
    const AudioCodecInfo* codec = audioCodecByCode(header.audioCodec);
    if (!codec || header.leadingChunks + header.trailingChunks <= 0) return 0;
    return double(packetAudioSamples(header, *codec)) / codec->sampleRate;
}

}  // namespace

double PacketPacer::due(const Packet& packet) {
    if (!packetLayoutProblem(packet.header) && tracker_.yieldsPicture(packet.video(), size_t(packet.header.videoLength))) {
        const double shown = seconds(*tracker_.pictureTime());
        // Ties picture time to the pace so far: after 0.5 s of audio, a first picture shown at 10
        // s gives 9.5, so one shown at 10.04 s is due at 0.54.
        if (!firstPicture_) firstPicture_ = shown - due_;
        if (auto duration = tracker_.pictureDuration()) step_ = seconds(*duration);
        due_ = std::max(due_, shown - *firstPicture_);
        audioAhead_ = 0;
        return due_;
    }
    const double here = due_ + audioAhead_;
    if (!firstPicture_) {
        // No picture yet: the audio sets the pace.
        due_ += audioSeconds(packet.header);
        return here;
    }
    audioAhead_ += audioSeconds(packet.header);
    return due_;
}

double PacketPacer::end() const { return firstPicture_ ? due_ + step_ : due_; }

}  // namespace tarnel
