#include "packet_index.h"

#include <tarnel/tarnel.h>

#include <algorithm>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_clock.h"
#include "stream/picture_loss.h"
#include "stream/picture_timeline.h"

namespace tarnel_gst {
namespace {

constexpr int64_t kNanoseconds = 1000000000;
// How long the last picture lasts when the VOL fixes no rate.
constexpr int64_t kFallbackPictureNs = kNanoseconds / 25;
// Of a packet's video the index reads the start, this much at first and
// more until a VOP header is whole: the VOL and VOP headers ahead of the
// coded picture. The rest it seeks over.
constexpr size_t kVideoHeadBytes = 256;

// The start of a packet's video that holds its first VOP header, or all of
// it; false when it cannot be read.
bool readVideoHead(const PacketIndex::Reader& read, uint64_t offset, size_t length,
                   const std::optional<tarnel::m4v::VolHeader>& vol, std::vector<uint8_t>& video,
                   tarnel::m4v::PayloadScan& scan) {
    for (size_t size = std::min(kVideoHeadBytes, length);; size = std::min(size * 4, length)) {
        if (!read(offset, size, video) || video.size() != size) return false;
        scan = tarnel::m4v::scanPayload(video.data(), video.size(), vol);
        if (!scan.vops.empty() || size == length) return true;
    }
}

// Past damage at `offset`: where the next packet starts, as the packet
// reader finds it (tarnel::examineBytes out of sync), reading a window that
// grows only as far as a header's chain needs; nullopt when none follows.
std::optional<uint64_t> resynchronise(const PacketIndex::Reader& read, uint64_t offset, uint64_t fileSize, uint64_t& skipped) {
    constexpr size_t kWindowBytes = 64 * 1024;
    std::vector<uint8_t> window;
    size_t wanted = kWindowBytes;
    while (offset < fileSize) {
        const size_t size = size_t(std::min<uint64_t>(wanted, fileSize - offset));
        if (!read(offset, size, window)) return std::nullopt;
        const bool atEnd = offset + window.size() >= fileSize || window.size() < size;
        const tarnel::SyncStep step = tarnel::examineBytes(window.data(), window.size(), false, atEnd);
        switch (step.kind) {
            case tarnel::SyncStep::Packet:
                return offset;
            case tarnel::SyncStep::Skip:
                offset += step.bytes;
                skipped += step.bytes;
                wanted = kWindowBytes;
                break;
            case tarnel::SyncStep::NeedMore:
                if (atEnd) return std::nullopt;
                wanted = std::max(step.bytes, wanted);
                if (wanted <= window.size()) wanted = window.size() * 2;
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

void PacketIndex::build(const Reader& read, uint64_t fileSize) {
    skippedBytes_ = 0;
    lastPacket_[0].reset();
    lastPacket_[1].reset();
    packets_.clear();
    intras_.clear();
    duration_.reset();
    videoSeen_ = audioSeen_ = false;
    frameRate_.reset();
    std::optional<tarnel::m4v::VolHeader> vol;
    tarnel::PictureClock clock;
    // Times on the stream's timeline, as the decoder gives the pictures.
    tarnel::PictureTimeline timeline;
    tarnel::ReferenceChain references;
    std::optional<int64_t> latest;
    int64_t audioNs = 0;  // the audio's length, by its chunks
    std::vector<tarnel::StreamTime> vopTimes;
    // Packets whose video is read whole: the rate of a stream with packed
    // B-pictures (a second VOP behind the first in a packet, which a read
    // of the head does not see) comes from these.
    size_t packetsReadWhole = 0;
    bool packed = false;
    int64_t lastTime = 0;
    std::vector<uint8_t> header, video;
    uint64_t offset = 0;
    bool inSync = true;
    while (offset < fileSize) {
        if (!inSync) {
            const std::optional<uint64_t> next = resynchronise(read, offset, fileSize, skippedBytes_);
            if (!next) break;
            offset = *next;
        }
        inSync = false;
        if (!read(offset, kPacketHeaderBytes, header) || header.size() != kPacketHeaderBytes) break;
        const tarnel::PacketHeader packet = tarnel::parsePacketHeader(header.data());
        // As the packet reader takes packets in sync: a plausible header
        // whose packet the file holds whole.
        if (!tarnel::plausibleHeader(header.data()) || uint64_t(packet.length) > fileSize - offset) continue;
        inSync = true;
        std::optional<int64_t> packetTime;
        bool intra = false;
        const tarnel::StreamTime audioBefore = timeline.audioBefore();
        timeline.addAudio(packet);
        if (const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(packet.audioCodec)) {
            const int64_t samples = tarnel::packetAudioSamples(packet, *codec);
            audioNs += samples * kNanoseconds / codec->sampleRate;
            audioSeen_ = audioSeen_ || samples > 0;
            if (samples > 0) lastPacket_[1] = offset;
        }
        if (packet.videoLength > 0) {
            const uint64_t videoAt = offset + uint64_t(packet.videoOffset());
            const size_t length = size_t(packet.videoLength);
            tarnel::m4v::PayloadScan scan;
            const bool whole = packetsReadWhole < tarnel::kRateProbePackets;
            if (whole) {
                if (!read(videoAt, length, video) || video.size() != length) break;
                scan = tarnel::m4v::scanPayload(video.data(), video.size(), vol);
                ++packetsReadWhole;
                packed = packed || scan.vops.size() > 1;
            } else if (!readVideoHead(read, videoAt, length, vol, video, scan)) {
                break;
            }
            if (scan.vol) vol = scan.vol;
            if (!scan.vops.empty()) lastPacket_[0] = offset;
            for (const tarnel::m4v::Vop& vop : scan.vops) {
                const tarnel::StreamTime vopTime = clock.follow(vop, *vol);
                if (whole || !packed) vopTimes.push_back(vopTime);
                // Until the first picture shown, VOPs are at their packet's place in the audio.
                const bool shown = vop.type != tarnel::m4v::VopType::NotCoded &&
                                   references.follow(vop.type) != tarnel::PictureState::Missing;
                if (shown && !timeline.placed()) timeline.place(vopTime, audioBefore);
                const int64_t relative = std::max<int64_t>(
                    (timeline.placed() ? timeline.place(vopTime) : audioBefore).rescaled(kNanoseconds), 0);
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
