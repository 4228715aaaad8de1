#include "stream/packet_skim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stream/packet_sync.h"

namespace tarnel {

PacketSkimmer::PacketSkimmer(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
    if (!file_) throw StreamError(path + ": cannot open: " + std::strerror(errno));
    struct stat info;
    if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode))
        throw StreamError(path + ": not a regular file");
    fileSize_ = uint64_t(info.st_size);
}

bool PacketSkimmer::readAt(uint64_t offset, uint8_t* bytes, size_t size) {
    if (fseeko(file_.get(), off_t(offset), SEEK_SET) != 0) return false;
    size_t got = std::fread(bytes, 1, size, file_.get());
    bytesRead_ += got;
    return got == size;
}

bool PacketSkimmer::next(SkimmedPacket& packet) {
    if (damaged_ || position_ >= fileSize_) return false;
    uint8_t headerBytes[kPacketHeaderBytes];
    // What PacketReader takes in sync: a header without a problem whose
    // packet the file holds whole.
    damaged_ = fileSize_ - position_ < kPacketHeaderBytes || !readAt(position_, headerBytes, kPacketHeaderBytes);
    if (damaged_) return false;
    PacketHeader header = parsePacketHeader(headerBytes);
    damaged_ = headerProblem(header).has_value() || uint64_t(header.length) > fileSize_ - position_;
    if (damaged_) return false;
    packet.index = index_++;
    packet.offset = position_;
    packet.header = header;
    size_t head = std::min(size_t(header.videoLength), kSkimmedVideoBytes);
    packet.videoHead.resize(head);
    if (head && !readAt(position_ + uint64_t(header.videoOffset()), packet.videoHead.data(), head)) {
        damaged_ = true;
        return false;
    }
    position_ += uint64_t(header.length);
    return true;
}

}  // namespace tarnel
