/*
 * Reads packets from a file and feeds them to a stream decoding, keeping a record of damage and of
 * picture size changes on the way. PacketSource wraps the reader and puts the display name into
 * its errors; FileDecoding owns a source and hands it to the decoding as a callback. Separately,
 * VolContext and describePacket examine packets without decoding them.
 */
#include "stream_decoding.h"

#include <algorithm>
#include <utility>

#include "stream/audio_codec.h"

namespace tarnel::python {

PacketSource::PacketSource(const std::string& path, const std::string& displayName, bool strict)
    : reader_(path, strict ? ReadMode::Strict : ReadMode::Recover), path_(path), displayName_(displayName) {}

bool PacketSource::next(Packet& packet) {
    try {
        return reader_.next(packet);
    } catch (const DamagedStream& damage) {
        throw DamagedStream(renamedFile(damage.what(), path_, displayName_));
    }
}

std::string PacketSource::describe(const DamagedRange& range) const {
    return describeDamage(range, reader_.fileSize());
}

PacketDescription describePacket(const Packet& packet, const std::optional<m4v::VolHeader>& vol) {
    PacketDescription description;
    description.problem = packetLayoutProblem(packet.header);
    // The scan below relies on the header's lengths, so a packet with a layout problem gets no VOP
    // types or sample count.
    if (description.problem) return description;
    m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
    for (const m4v::Vop& vop : scan.vops) description.vopTypes += char(vop.type);
    if (const AudioCodecInfo* codec = audioCodecByCode(packet.header.audioCodec)) {
        description.audioSamples = size_t(packetAudioSamples(packet.header, *codec));
    }
    return description;
}

// Answers with the VOL known before this packet: if packet 0 brings the first one, its caller gets
// nullopt and packet 1's gets that VOL. Once found, it is kept and later packets are not scanned.
std::optional<m4v::VolHeader> VolContext::follow(const Packet& packet) {
    std::optional<m4v::VolHeader> before = vol_;
    if (!vol_ && !packetLayoutProblem(packet.header))
        vol_ = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), std::nullopt).vol;
    return before;
}

FileDecoding::FileDecoding(std::unique_ptr<PacketSource> source, std::optional<PictureSize> size,
                           std::vector<size_t> damagedByLibavcodec, unsigned threads)
    : source_(std::move(source)), damagedByLibavcodec_(std::move(damagedByLibavcodec)) {
    const std::string& name = source_->displayName();
    source_->onDamage([this](const DamagedRange& range) {
        // Captures the range by value, as a deferred note runs after the callback has returned.
        // Until decoding_ is set there is nothing to defer to, so the note runs at once.
        auto note = [this, range] { damage_.push_back(range); };
        if (decoding_) decoding_->defer(note);
        else note();
    });
    // Read ahead to detect an empty file, then passed on to the decoding so that it is not lost.
    auto first = std::make_shared<Packet>();
    if (!source_->next(*first)) {
        std::string damage = damage_.empty() ? "" : ", " + source_->describe(damage_.front());
        throw StreamError(name + ": holds no packets" + damage);
    }
    StreamDecodingOptions options;
    options.name = name;
    options.size = size;  // unset: each VOL's size, as the tool decodes
    if (!damagedByLibavcodec_.empty())
        options.damagedByLibavcodec = [this](size_t packet) {
            return std::binary_search(damagedByLibavcodec_.begin(), damagedByLibavcodec_.end(), packet);
        };
    options.onPictureSize = [this](PictureSize partSize, const std::optional<m4v::VolHeader>&, size_t packet) {
        parts_.push_back({packet, partSize});
    };
    PacketSource& packets = *source_;
    // A live source gets one thread, whatever was asked for.
    decoding_ = openStreamDecoding([&packets](Packet& packet) { return packets.next(packet); }, std::move(first),
                                   options, source_->live() ? 1 : threads, source_->fileSize());
}

}  // namespace tarnel::python
