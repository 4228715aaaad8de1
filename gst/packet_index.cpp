#include "packet_index.h"

#include <tarnel/tarnel.h>

#include <algorithm>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_clock.h"

namespace tarnel_gst {
namespace {

constexpr int64_t kNanoseconds = 1000000000;
// How long the last picture lasts when the VOL fixes no rate.
constexpr int64_t kFallbackPictureNs = kNanoseconds / 25;

}  // namespace

void PacketIndex::build(const Reader& read) {
    packets_.clear();
    intras_.clear();
    duration_.reset();
    videoSeen_ = audioSeen_ = false;
    frameRate_.reset();
    std::optional<tarnel::m4v::VolHeader> vol;
    tarnel::PictureClock clock;
    std::optional<int64_t> origin, latest;
    int64_t audioNs = 0;  // the audio's length, by its chunks
    std::vector<tarnel::StreamTime> vopTimes;
    int64_t lastTime = 0;
    std::vector<uint8_t> header, video;
    for (uint64_t offset = 0; read(offset, kPacketHeaderBytes, header) && header.size() == kPacketHeaderBytes;) {
        if (!tarnel::plausibleHeader(header.data())) break;
        const tarnel::PacketHeader packet = tarnel::parsePacketHeader(header.data());
        std::optional<int64_t> packetTime;
        bool intra = false;
        if (const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(packet.audioCodec)) {
            const int64_t samples = int64_t(packet.leadingChunks + packet.trailingChunks) *
                                    tarnel::samplesInChunk(*codec, packet.chunkAudioBytes());
            audioNs += samples * kNanoseconds / codec->sampleRate;
            audioSeen_ = audioSeen_ || samples > 0;
        }
        if (packet.videoLength > 0) {
            if (!read(offset + uint64_t(packet.videoOffset()), size_t(packet.videoLength), video) ||
                video.size() != size_t(packet.videoLength))
                break;
            tarnel::m4v::PayloadScan scan = tarnel::m4v::scanPayload(video.data(), video.size(), vol);
            if (scan.vol) vol = scan.vol;
            for (const tarnel::m4v::Vop& vop : scan.vops) {
                const tarnel::StreamTime vopTime = clock.follow(vop, *vol);
                vopTimes.push_back(vopTime);
                const int64_t time = vopTime.rescaled(kNanoseconds);
                if (!origin) origin = time;
                const int64_t relative = std::max<int64_t>(time - *origin, 0);
                if (!packetTime) packetTime = relative;
                if (vop.type == tarnel::m4v::VopType::I && !intra) {
                    intras_.push_back({offset, uint64_t(relative)});
                    intra = true;
                }
                latest = std::max(latest.value_or(relative), relative);
            }
        }
        if (packetTime) lastTime = *packetTime;
        packets_.push_back({offset, uint64_t(lastTime), intra});
        offset += uint64_t(packet.length);
    }
    videoSeen_ = latest.has_value();
    int64_t videoNs = 0;
    if (latest) {
        // The last picture lasts one interval of the rate the pictures show.
        std::sort(vopTimes.begin(), vopTimes.end());
        const auto rate = vol ? tarnel::streamFrameRate(*vol, vopTimes) : std::nullopt;
        frameRate_ = rate;
        videoNs = *latest + (rate && rate->num > 0 ? (kNanoseconds * rate->den + rate->num / 2) / rate->num
                                                   : kFallbackPictureNs);
    }
    if (latest || audioNs > 0) duration_ = uint64_t(std::max(videoNs, audioNs));
}

const PacketIndex::Packet* PacketIndex::packetAt(uint64_t offset) const {
    auto found = std::lower_bound(packets_.begin(), packets_.end(), offset,
                                  [](const Packet& packet, uint64_t at) { return packet.offset < at; });
    if (found == packets_.end() || found->offset != offset) return nullptr;
    return &*found;
}

}  // namespace tarnel_gst
