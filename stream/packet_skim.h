// Reading a packet stream file's headers and the first bytes of each
// packet's video, seeking over the rest: what times and types the pictures
// of a long file, for a cut near its end, at a small part of reading it
// whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/packet_stream.h"

namespace tarnel {

// Video bytes read of each packet by default: its headers up to the first
// VOP's header with room to spare. A second VOP further in (the B-VOP of a
// packed pair) is not seen.
constexpr size_t kSkimmedVideoBytes = 1024;

struct SkimmedPacket {
    size_t index = 0;
    uint64_t offset = 0;
    PacketHeader header;
    std::vector<uint8_t> videoHead;  // the first bytes of the video, as many as the skimmer reads
};

// Follows a clean stream only: the packets PacketReader delivers while it
// stays in sync. At the first header it would take for damage, or a packet
// the file does not hold whole, skimming stops (damaged() is then true) and
// the caller reads the file with PacketReader instead.
class PacketSkimmer {
public:
    explicit PacketSkimmer(const std::string& path);  // throws StreamError

    // False at the end of the file, or at damage.
    bool next(SkimmedPacket& packet);
    // How much of each packet's video the next calls read (default
    // kSkimmedVideoBytes; SIZE_MAX for all of it).
    void setVideoBytes(size_t bytes) { videoBytes_ = bytes; }
    bool damaged() const { return damaged_; }
    uint64_t fileSize() const { return fileSize_; }
    // Bytes read so far (headers and video heads), for the tests of its cost.
    uint64_t bytesRead() const { return bytesRead_; }

    ~PacketSkimmer();
    PacketSkimmer(const PacketSkimmer&) = delete;
    PacketSkimmer& operator=(const PacketSkimmer&) = delete;

private:
    // Bytes [offset, offset + size) of the file, or fewer at its end.
    size_t readAt(uint64_t offset, uint8_t* bytes, size_t size);

    std::string path_;
    int descriptor_ = -1;
    size_t videoBytes_ = kSkimmedVideoBytes;
    std::vector<uint8_t> block_;  // one read: the header, leading chunks and video head, as far as they fit
    uint64_t fileSize_ = 0;
    uint64_t position_ = 0;
    size_t index_ = 0;
    bool damaged_ = false;
    uint64_t bytesRead_ = 0;
};

}  // namespace tarnel
