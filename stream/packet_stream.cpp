/*
 * Turns a file or live input into media packets, and converts packet headers between bytes and
 * fields. next() drives the reading: it shows the front of a window to strictStep() or
 * examineBytes(), and the answer makes it refill the window, skip bytes or deliver a packet. These
 * steps share one state: position_ is the stream offset of window_[windowBegin_], and index_ is
 * the number the next packet gets. Damage gathers in openDamage_ until a packet or the end of the
 * stream closes it.
 */
#include "stream/packet_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>

namespace tarnel {
namespace {

// Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by 24
// would reach the sign bit. Bytes 20 01 00 00 (hex) give 0x120, or 288.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLe32(uint32_t value, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

}  // namespace

size_t PacketHeader::chunkAudioBytes() const {
    if (!prefixed()) return chunkSize;
    // A prefixed chunk no longer than its prefix holds no audio; a plain subtraction would wrap
    // round to a huge unsigned size.
    return chunkSize > kChunkPrefixBytes ? chunkSize - kChunkPrefixBytes : 0;
}

int64_t packetAudioSamples(const PacketHeader& header, const AudioCodecInfo& codec) {
    return int64_t(header.leadingChunks + header.trailingChunks) * samplesInChunk(codec, header.chunkAudioBytes());
}

PacketHeader parsePacketHeader(const uint8_t* bytes) {
    PacketHeader header;
    header.layout = readLe32(bytes + offsetof(MediaPacketHeader, layout));
    header.length = int32_t(readLe32(bytes + offsetof(MediaPacketHeader, length)));
    header.tag = readLe32(bytes + offsetof(MediaPacketHeader, tag));
    header.videoLength = int32_t(readLe32(bytes + offsetof(MediaPacketHeader, videoLength)));
    header.trailingChunks = bytes[offsetof(MediaPacketHeader, trailingChunks)];
    // Signed, so a byte of 0xFF reads as -1, which packetLayoutProblem() rejects.
    header.leadingChunks = int8_t(bytes[offsetof(MediaPacketHeader, leadingChunks)]);
    const uint8_t* chunkSize = bytes + offsetof(MediaPacketHeader, chunkSize);
    header.chunkSize = uint16_t(chunkSize[0] | chunkSize[1] << 8);
    header.audioCodec = bytes[offsetof(MediaPacketHeader, audioCodec)];
    return header;
}

void writePacketHeader(const PacketHeader& header, uint8_t* bytes) {
    std::memset(bytes, 0, kPacketHeaderBytes);
    writeLe32(header.layout, bytes + offsetof(MediaPacketHeader, layout));
    writeLe32(uint32_t(header.length), bytes + offsetof(MediaPacketHeader, length));
    writeLe32(header.tag, bytes + offsetof(MediaPacketHeader, tag));
    writeLe32(uint32_t(header.videoLength), bytes + offsetof(MediaPacketHeader, videoLength));
    bytes[offsetof(MediaPacketHeader, trailingChunks)] = header.trailingChunks;
    bytes[offsetof(MediaPacketHeader, leadingChunks)] = uint8_t(header.leadingChunks);
    bytes[offsetof(MediaPacketHeader, chunkSize)] = uint8_t(header.chunkSize);
    bytes[offsetof(MediaPacketHeader, chunkSize) + 1] = uint8_t(header.chunkSize >> 8);
    bytes[offsetof(MediaPacketHeader, audioCodec)] = header.audioCodec;
}

std::optional<std::string> declaredLengthProblem(const PacketHeader& header) {
    if (header.lengthInRange()) return std::nullopt;
    return "declared length " + std::to_string(header.length) + " is outside 32.." + std::to_string(kMaxPacketLength);
}

std::optional<std::string> packetLayoutProblem(const PacketHeader& header) {
    if (header.leadingChunks < 0)
        return "negative leading chunk count " + std::to_string(header.leadingChunks);
    if (header.videoLength < 0) return "negative video length " + std::to_string(header.videoLength);
    if (header.videoLength > kBitstreamBytes)
        return "video length " + std::to_string(header.videoLength) + " exceeds " +
               std::to_string(kBitstreamBytes);
    // Summed in 64 bits, so no header values can overflow it. Two leading chunks and one trailing
    // chunk of 1000 bytes with 5000 of video need 32 + 2000 + 5000 + 1000 = 8032 bytes; a longer
    // declared length is accepted.
    int64_t end = header.videoOffset() + header.videoLength +
                  int64_t(header.trailingChunks) * header.chunkSize;
    if (end > header.length)
        return "chunks and video need " + std::to_string(end) + " bytes, the packet declares " +
               std::to_string(header.length);
    return std::nullopt;
}

std::vector<uint8_t> videoOnlyPacket(const std::vector<uint8_t>& video, uint32_t tag) {
    // The layout and chunk counts stay zero, so videoOffset() is 32 and the video directly follows
    // the header.
    PacketHeader header;
    header.length = int32_t(kPacketHeaderBytes + video.size());
    header.tag = tag;
    header.videoLength = int32_t(video.size());
    std::vector<uint8_t> bytes(size_t(header.length));
    writePacketHeader(header, bytes.data());
    std::copy(video.begin(), video.end(), bytes.begin() + kPacketHeaderBytes);
    return bytes;
}

namespace {

// Room for the largest packet and the header after it, which recovery may
// need to see at once, plus as much again so that refills stay rare.
constexpr size_t kLargestWindow = 2 * (size_t(kMaxPacketLength) + kPacketHeaderBytes);
constexpr size_t kSmallestWindow = 64 * 1024;

// Strict framing: only the declared length has to hold.
SyncStep strictStep(const uint8_t* data, size_t size, bool atEnd) {
    if (size < kPacketHeaderBytes) {
        if (!atEnd) return {SyncStep::NeedMore, kPacketHeaderBytes, {}};
        return {SyncStep::Skip, size, "truncated: " + std::to_string(size) + " of the 32 header bytes"};
    }
    PacketHeader header = parsePacketHeader(data);
    // Covers all bytes held, as no usable length tells where a next packet starts. next() throws
    // on it before consuming anything.
    if (auto problem = declaredLengthProblem(header)) return {SyncStep::Skip, size, "malformed header: " + *problem};
    const size_t length = size_t(header.length);
    if (size >= length) return {SyncStep::Packet, length, {}};
    if (!atEnd) return {SyncStep::NeedMore, length, {}};
    return {SyncStep::Skip, size,
            "truncated: declares " + std::to_string(length) + " bytes, the file holds " + std::to_string(size)};
}

}  // namespace

std::string describeDamage(const DamagedRange& range, uint64_t fileSize) {
    // A live input's size is not known (0): its damage is never placed at an end.
    std::string where = fileSize && range.offset + range.length >= fileSize
                            ? "at the end of the file"
                            : "before packet " + std::to_string(range.nextPacketIndex);
    return std::to_string(range.length) + " damaged bytes skipped at offset " + std::to_string(range.offset) + ", " +
           where + ": " + range.reason;
}

std::string renamedFile(const std::string& message, const std::string& path, const std::string& name) {
    if (path == name || message.compare(0, path.size(), path) != 0) return message;
    return name + message.substr(path.size());
}

PacketReader::PacketReader(const std::string& path, ReadMode mode)
    : path_(path), mode_(mode), source_(openByteSource(path)) {
    std::optional<uint64_t> size = source_->size();
    live_ = !size;
    fileSize_ = size.value_or(0);
}

// The source moves first, so a failed seek leaves the reader's own fields as they were. Ranges
// already in damage_ stay, and passing over the same damage again records it again; a range still
// open is dropped without a call to onDamage.
void PacketReader::seek(uint64_t offset, size_t index) {
    if (!source_->seek(offset))
        throw DamagedStream(path_ + ": cannot seek to offset " + std::to_string(offset) + ": " +
                            (live_ ? "a live input reads on" : std::strerror(errno)));
    position_ = offset;
    index_ = index;
    windowBegin_ = windowEnd_ = 0;
    fileEnded_ = false;
    // The caller vouches for a packet start, so examineBytes() need not see a second plausible
    // header to confirm it.
    inSync_ = true;
    openDamage_.reset();
}

void PacketReader::damaged(const std::string& what) const {
    throw DamagedStream(path_ + ": packet " + std::to_string(index_) + " at offset " + std::to_string(position_) +
                        ": " + what);
}

// Moves the unread bytes to the front and reads in behind them, so earlier pointers into window_
// no longer hold; next() takes a new one each round.
void PacketReader::fill(size_t wanted) {
    size_t held = windowEnd_ - windowBegin_;
    if (held > 0) std::memmove(window_.data(), window_.data() + windowBegin_, held);
    windowBegin_ = 0;
    windowEnd_ = held;
    // Sized for what is asked, but no larger than the file needs.
    uint64_t left = live_ ? kLargestWindow : fileSize_ > position_ + held ? fileSize_ - position_ - held : 0;
    size_t size = std::min(std::max(2 * wanted, kSmallestWindow), kLargestWindow);
    // Never below `wanted`, so each read in the loop has room for at least one byte and a result
    // of 0 can mean the end. For a 1000-byte file and 32 bytes wanted, twice 32 is raised to
    // 65536, then cut to 1000.
    size = std::max<size_t>(wanted, size_t(std::min<uint64_t>(size, held + left)));
    if (window_.size() < size) window_.resize(size);
    while (windowEnd_ < wanted && !fileEnded_) {
        size_t got;
        try {
            got = source_->read(window_.data() + windowEnd_, window_.size() - windowEnd_);
        } catch (const StreamError& error) {
            // position_ is the front of the window, so the message names where the pending bytes
            // start, not where the read failed.
            damaged(error.what());
        }
        windowEnd_ += got;
        if (got == 0) fileEnded_ = true;
    }
}

void PacketReader::consume(size_t bytes) {
    windowBegin_ += bytes;
    position_ += bytes;
}

void PacketReader::closeDamage() {
    if (!openDamage_) return;
    damage_.push_back(std::move(*openDamage_));
    openDamage_.reset();
    if (onDamage) onDamage(damage_.back());
}

bool PacketReader::next(Packet& packet) {
    for (;;) {
        const uint8_t* data = window_.data() + windowBegin_;
        const size_t size = windowEnd_ - windowBegin_;
        // Bytes left over at the end still go through a step below; only an empty window finishes
        // the stream.
        if (size == 0 && fileEnded_) {
            closeDamage();
            return false;
        }
        SyncStep step = mode_ == ReadMode::Strict ? strictStep(data, size, fileEnded_)
                                                  : examineBytes(data, size, inSync_, fileEnded_);
        switch (step.kind) {
            case SyncStep::NeedMore:
                // The loop cannot spin here: fill() either brings the bytes asked for or sets
                // fileEnded_, and after that neither step function answers NeedMore while the
                // window holds bytes.
                fill(step.bytes);
                break;
            case SyncStep::Skip:
                if (mode_ == ReadMode::Strict) damaged(step.reason);
                // Adjoining skips grow one range that keeps the first one's offset and reason: 300
                // bytes and then 200 make one of 500.
                if (!openDamage_) openDamage_ = DamagedRange{position_, 0, index_, std::move(step.reason)};
                openDamage_->length += step.bytes;
                inSync_ = false;
                // `data` points into window_, which a later refill overwrites, so a callback must
                // copy what it wants to keep.
                if (onSkipped) onSkipped(data, step.bytes);
                consume(step.bytes);
                break;
            case SyncStep::Packet:
                packet.skippedBefore = openDamage_ ? openDamage_->length : 0;
                closeDamage();
                packet.index = index_++;
                packet.offset = position_;
                packet.header = parsePacketHeader(data);
                // Takes the packet alone: after damage the window may also hold the header that
                // confirmed it, which stays for the next call.
                packet.bytes.assign(data, data + step.bytes);
                inSync_ = true;
                consume(step.bytes);
                return true;
        }
    }
}

std::optional<uint8_t> firstAudioCodec(const std::string& path) {
    try {
        PacketReader reader(path);
        Packet packet;
        for (size_t read = 0; (!reader.live() || read < kLiveProbePackets) && reader.next(packet); ++read) {
            const PacketHeader& header = packet.header;
            // Recover mode delivers no packet with a negative leading count, so the sum is zero
            // only when there are no chunks. A code that audioCodecByCode() does not find lets the
            // search go on.
            if (header.leadingChunks + header.trailingChunks > 0 && audioCodecByCode(header.audioCodec))
                return header.audioCodec;
        }
    } catch (const StreamError&) {
        // A file that cannot be read has no codec; reading it for its
        // packets reports why.
    }
    return std::nullopt;
}

}  // namespace tarnel
