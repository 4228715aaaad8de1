#include "stream/packet_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>

namespace tarnel {
namespace {

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLe32(uint32_t value, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

}  // namespace

size_t PacketHeader::chunkAudioBytes() const {
    if (!prefixed()) return chunkSize;
    return chunkSize > kChunkPrefixBytes ? chunkSize - kChunkPrefixBytes : 0;
}

PacketHeader parsePacketHeader(const uint8_t* bytes) {
    PacketHeader header;
    header.layout = readLe32(bytes + offsetof(MediaPacketHeader, layout));
    header.length = int32_t(readLe32(bytes + offsetof(MediaPacketHeader, length)));
    header.tag = readLe32(bytes + offsetof(MediaPacketHeader, tag));
    header.videoLength = int32_t(readLe32(bytes + offsetof(MediaPacketHeader, videoLength)));
    header.trailingChunks = bytes[offsetof(MediaPacketHeader, trailingChunks)];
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

std::optional<std::string> packetLayoutProblem(const PacketHeader& header) {
    if (header.leadingChunks < 0)
        return "negative leading chunk count " + std::to_string(header.leadingChunks);
    if (header.videoLength < 0) return "negative video length " + std::to_string(header.videoLength);
    if (header.videoLength > kBitstreamBytes)
        return "video length " + std::to_string(header.videoLength) + " exceeds " +
               std::to_string(kBitstreamBytes);
    int64_t end = header.videoOffset() + header.videoLength +
                  int64_t(header.trailingChunks) * header.chunkSize;
    if (end > header.length)
        return "chunks and video need " + std::to_string(end) + " bytes, the packet declares " +
               std::to_string(header.length);
    return std::nullopt;
}

std::vector<uint8_t> videoOnlyPacket(const std::vector<uint8_t>& video, uint32_t tag) {
    PacketHeader header;
    header.length = int32_t(kPacketHeaderBytes + video.size());
    header.tag = tag;
    header.videoLength = int32_t(video.size());
    std::vector<uint8_t> bytes(size_t(header.length));
    writePacketHeader(header, bytes.data());
    std::copy(video.begin(), video.end(), bytes.begin() + kPacketHeaderBytes);
    return bytes;
}

PacketReader::PacketReader(const std::string& path)
    : path_(path), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
    if (!file_) throw StreamError(path + ": cannot open: " + std::strerror(errno));
    struct stat info;
    if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode))
        throw StreamError(path + ": not a regular file");
    fileSize_ = uint64_t(info.st_size);
}

void PacketReader::damaged(size_t index, uint64_t offset, const std::string& what) const {
    throw DamagedStream(path_ + ": packet " + std::to_string(index) + " at offset " +
                        std::to_string(offset) + ": " + what);
}

bool PacketReader::next(Packet& packet) {
    uint8_t headerBytes[kPacketHeaderBytes];
    size_t got = std::fread(headerBytes, 1, sizeof headerBytes, file_.get());
    if (got == 0 && std::feof(file_.get())) return false;
    if (std::ferror(file_.get())) damaged(index_, position_, std::string("read error: ") + std::strerror(errno));
    if (got < sizeof headerBytes)
        damaged(index_, position_, "truncated: " + std::to_string(got) + " of the 32 header bytes");

    PacketHeader header = parsePacketHeader(headerBytes);
    if (header.length < kPacketHeaderBytes || header.length > kMaxPacketLength)
        damaged(index_, position_, "malformed header: declared length " + std::to_string(header.length) +
                                       " is outside 32.." + std::to_string(kMaxPacketLength));

    packet.index = index_;
    packet.offset = position_;
    packet.header = header;
    packet.bytes.resize(size_t(header.length));
    std::memcpy(packet.bytes.data(), headerBytes, sizeof headerBytes);
    size_t body = size_t(header.length) - sizeof headerBytes;
    got = std::fread(packet.bytes.data() + sizeof headerBytes, 1, body, file_.get());
    if (got < body)
        damaged(index_, position_, "truncated: declares " + std::to_string(header.length) +
                                       " bytes, the file holds " + std::to_string(got + sizeof headerBytes));
    position_ += uint64_t(header.length);
    ++index_;
    return true;
}

std::optional<uint8_t> firstAudioCodec(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    uint8_t bytes[kPacketHeaderBytes];
    while (file && std::fread(bytes, 1, sizeof bytes, file.get()) == sizeof bytes) {
        PacketHeader header = parsePacketHeader(bytes);
        if (header.length < kPacketHeaderBytes || header.length > kMaxPacketLength) break;
        if (!packetLayoutProblem(header) && header.leadingChunks + header.trailingChunks > 0 &&
            audioCodecByCode(header.audioCodec))
            return header.audioCodec;
        if (std::fseek(file.get(), header.length - kPacketHeaderBytes, SEEK_CUR) != 0) break;
    }
    return std::nullopt;
}

}  // namespace tarnel
