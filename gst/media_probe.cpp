/*
 * Queues a copy of each packet and notes which media it shows, until both have shown or the queue
 * reaches its limit. The queue is then released in order, and later packets pass straight through
 * uncopied.
 */
#include "media_probe.h"

#include <tarnel/tarnel.h>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"

namespace tarnel_gst {

MediaProbe::Step MediaProbe::take(const uint8_t* data, size_t size, uint64_t pts, bool discont) {
    if (decided_) return Step::Pass;
    // Queued before the checks, so the packet that decides is released last, and one with an
    // implausible header still counts towards the limit.
    held_.push_back({std::vector<uint8_t>(data, data + size), pts, discont});
    if (size >= size_t(kPacketHeaderBytes)) {
        const tarnel::PacketHeader header = tarnel::parsePacketHeader(data);
        if (!tarnel::packetLayoutProblem(header) && header.length >= 0 && size_t(header.length) <= size) {
            // Video shows with a VOL: before one nothing of it decodes.
            if (header.videoLength > 0 &&
                tarnel::m4v::scanPayload(data + header.videoOffset(), size_t(header.videoLength), std::nullopt).vol)
                seen_[StreamPads::Video] = true;
            if (header.leadingChunks + header.trailingChunks > 0 && header.chunkAudioBytes() > 0 &&
                tarnel::audioCodecByCode(header.audioCodec))
                seen_[StreamPads::Audio] = true;
        }
    }
    if (!(seen_[StreamPads::Video] && seen_[StreamPads::Audio]) && held_.size() < kPacketsShowingAbsence)
        return Step::Hold;
    decided_ = probed_ = true;
    return Step::Release;
}

std::vector<MediaProbe::Held> MediaProbe::finish() {
    // After skip(), probed_ stays false, so absent() reports no medium missing; a stream that ends
    // early is decided on what has shown.
    if (!decided_) decided_ = probed_ = true;
    return released();
}

}  // namespace tarnel_gst
