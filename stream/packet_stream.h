// The packet stream file: media packets back to back, each as long as its
// header's declared length (docs/packet-stream.md).
#pragma once

#include <tarnel/tarnel.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/stream_error.h"

namespace tarnel {

// The library's header record, zeroed, with what the tool derives from it.
// It is read and written byte by byte so the host's byte order does not matter.
struct PacketHeader : MediaPacketHeader {
    PacketHeader() : MediaPacketHeader{} {}

    bool prefixed() const { return layout == uint32_t(kPrefixedLayout); }
    // Audio bytes of one chunk once its prefix is skipped.
    size_t chunkAudioBytes() const;
    int64_t leadingBytes() const { return int64_t(leadingChunks) * chunkSize; }
    int64_t videoOffset() const { return kPacketHeaderBytes + leadingBytes(); }
};

PacketHeader parsePacketHeader(const uint8_t* bytes);
void writePacketHeader(const PacketHeader& header, uint8_t* bytes);

// Why the library would reject a well-framed packet, or nullopt when it
// accepts it.
std::optional<std::string> packetLayoutProblem(const PacketHeader& header);

// A packet holding only `video`, no audio.
std::vector<uint8_t> videoOnlyPacket(const std::vector<uint8_t>& video, uint32_t tag);

struct Packet {
    size_t index = 0;
    uint64_t offset = 0;  // in the file
    PacketHeader header;
    std::vector<uint8_t> bytes;  // the whole packet, header included

    const uint8_t* video() const { return bytes.data() + header.videoOffset(); }
};

// A packet the file cannot deliver: the packets before it were fine.
struct DamagedStream : StreamError {
    using StreamError::StreamError;
};

class PacketReader {
public:
    explicit PacketReader(const std::string& path);  // throws StreamError

    // False at the clean end of the file; throws DamagedStream for a
    // malformed or truncated packet.
    bool next(Packet& packet);

    const std::string& path() const { return path_; }
    uint64_t fileSize() const { return fileSize_; }
    uint64_t position() const { return position_; }

private:
    [[noreturn]] void damaged(size_t index, uint64_t offset, const std::string& what) const;

    std::string path_;
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
    uint64_t fileSize_ = 0;
    uint64_t position_ = 0;
    size_t index_ = 0;
};

// The audio codec code of the first well-formed packet that carries audio
// chunks, reading only headers; nullopt when there is none.
std::optional<uint8_t> firstAudioCodec(const std::string& path);

}  // namespace tarnel
