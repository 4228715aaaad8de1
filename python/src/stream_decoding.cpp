#include "stream_decoding.h"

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
    return std::to_string(range.length) + " damaged bytes at offset " +
           std::to_string(range.offset) + ", before packet " + std::to_string(range.nextPacketIndex) + ": " +
           range.reason;
}

PacketDescription describePacket(const Packet& packet, const std::optional<m4v::VolHeader>& vol) {
    PacketDescription description;
    description.problem = packetLayoutProblem(packet.header);
    if (description.problem) return description;
    m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
    for (const m4v::Vop& vop : scan.vops) description.vopTypes += char(vop.type);
    if (const AudioCodecInfo* codec = audioCodecByCode(packet.header.audioCodec)) {
        size_t chunks = size_t(packet.header.leadingChunks) + packet.header.trailingChunks;
        description.audioSamples = chunks * size_t(samplesInChunk(*codec, packet.header.chunkAudioBytes()));
    }
    return description;
}

std::optional<m4v::VolHeader> VolContext::follow(const Packet& packet) {
    std::optional<m4v::VolHeader> before = vol_;
    if (!vol_ && !packetLayoutProblem(packet.header))
        vol_ = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), std::nullopt).vol;
    return before;
}

namespace {

PictureSize sizeFromFirstPacket(const Packet& packet, const std::string& name) {
    if (!packetLayoutProblem(packet.header)) {
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), std::nullopt);
        if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0) return {scan.vol->width, scan.vol->height};
    }
    throw StreamError(name + ": packet 0: no VOL header with a picture size; give size=(width, height)");
}

}  // namespace

StreamDecoding::StreamDecoding(std::unique_ptr<PacketSource> source, std::optional<PictureSize> size)
    : source_(std::move(source)), packet_(std::make_shared<Packet>()) {
    const std::string& name = source_->displayName();
    if (!source_->next(*packet_)) {
        std::string damage = source_->damage().empty() ? "" : ", " + source_->describe(source_->damage().front());
        throw StreamError(name + ": holds no packets" + damage);
    }
    size_ = size ? *size : sizeFromFirstPacket(*packet_, name);
    if (!size_.fitsLibrary())
        throw StreamError(name + ": picture size " + size_.text() + " is larger than the library's 1280x720");
    instance_ = std::make_shared<LibraryInstance>(size_.width, size_.height);
}

bool StreamDecoding::fits() const {
    // The library decodes but does not output pictures larger than its instance.
    const auto& vol = tracker_.vol();
    return !vol || (vol->width <= size_.width && vol->height <= size_.height);
}

bool StreamDecoding::flush(DecodeStep& step) {
    auto video = tracker_.flushVideo();
    if (!video) return false;
    std::vector<uint8_t> packet = videoOnlyPacket(*video, lastTag_);
    step.packet = nullptr;
    step.index = decoded_;
    step.output = instance_->decode(packet.data(), packet.size());
    step.rejected = step.output.picture == nullptr;
    step.newPicture = !step.rejected && fits();
    step.time = step.newPicture ? tracker_.heldPictureTime() : std::nullopt;
    step.duration = step.newPicture ? tracker_.pictureDuration() : std::nullopt;
    return true;
}

bool StreamDecoding::next(DecodeStep& step) {
    if (finished_) {
        if (pendingError_) std::rethrow_exception(std::exchange(pendingError_, nullptr));
        return false;
    }
    if (!firstPacketPending_) {
        // Python may still hold the previous packet; otherwise its buffer is reused.
        if (packet_.use_count() > 1) packet_ = std::make_shared<Packet>();
        bool more;
        try {
            more = source_->next(*packet_);
        } catch (const DamagedStream&) {
            pendingError_ = std::current_exception();
            more = false;
        }
        if (!more) {
            finished_ = true;
            if (flush(step)) return true;
            return next(step);
        }
    }
    firstPacketPending_ = false;
    const Packet& packet = *packet_;
    step.packet = packet_;
    step.index = packet.index;
    step.output = instance_->decode(packet.bytes.data(), packet.bytes.size());
    step.rejected = step.output.picture == nullptr;
    step.newPicture =
        !step.rejected && tracker_.yieldsPicture(packet.video(), size_t(packet.header.videoLength)) && fits();
    step.time = step.newPicture ? tracker_.pictureTime() : std::nullopt;
    step.duration = step.newPicture ? tracker_.pictureDuration() : std::nullopt;
    lastTag_ = packet.header.tag;
    ++decoded_;
    return true;
}

}  // namespace tarnel::python
