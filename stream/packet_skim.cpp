/*
 * Walks a packet file from header to header by the lengths they declare, reading one block at each
 * and a second piece only when the video head is not wholly in it. position_ moves on by a whole
 * packet after a successful read, and damaged_, once set, ends later calls.
 */
#include "stream/packet_skim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stream/packet_sync.h"

namespace tarnel {
namespace {

// One read per packet covers its header, leading chunks and video head
// unless the chunks are long.
constexpr size_t kBlockBytes = 2048;

}  // namespace

PacketSkimmer::PacketSkimmer(const std::string& path) : path_(path), block_(kBlockBytes) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw StreamError(path + ": cannot open: " + std::strerror(errno));
    struct stat info;
    // A constructor that throws runs no destructor, so the descriptor is closed by hand.
    if (fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor_);
        throw StreamError(path + ": not a regular file");
    }
    fileSize_ = uint64_t(info.st_size);
}

PacketSkimmer::~PacketSkimmer() { ::close(descriptor_); }

size_t PacketSkimmer::readAt(uint64_t offset, uint8_t* bytes, size_t size) {
    size_t got = 0;
    // pread may deliver less than asked, hence the loop. An error other than EINTR ends it as the
    // end of the file does, and callers see a short count.
    while (got < size) {
        ssize_t read = pread(descriptor_, bytes + got, size - got, off_t(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += size_t(read);
    }
    bytesRead_ += got;
    return got;
}

bool PacketSkimmer::next(SkimmedPacket& packet) {
    if (damaged_ || position_ >= fileSize_) return false;
    const size_t got = readAt(position_, block_.data(), size_t(std::min<uint64_t>(kBlockBytes, fileSize_ - position_)));
    // What PacketReader takes in sync: a header without a problem whose
    // packet the file holds whole.
    damaged_ = got < kPacketHeaderBytes;
    if (damaged_) return false;
    PacketHeader header = parsePacketHeader(block_.data());
    damaged_ = headerProblem(header).has_value() || uint64_t(header.length) > fileSize_ - position_;
    if (damaged_) return false;
    packet.index = index_++;
    packet.offset = position_;
    packet.header = header;
    const size_t videoOffset = size_t(header.videoOffset());
    const size_t head = std::min(size_t(header.videoLength), videoBytes_);
    packet.videoHead.resize(head);
    // Video at 200 with a head of 1024 ends at 1224, inside a full 2048-byte block; at 1500 it
    // ends at 2524 and is read separately.
    if (videoOffset + head <= got) {
        std::copy_n(block_.begin() + ptrdiff_t(videoOffset), head, packet.videoHead.begin());
    } else if (head && readAt(position_ + videoOffset, packet.videoHead.data(), head) < head) {
        damaged_ = true;
        return false;
    }
    position_ += uint64_t(header.length);
    return true;
}

}  // namespace tarnel
