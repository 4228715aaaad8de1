// The packet stream file: media packets back to back, each as long as its
// header's declared length (docs/packet-stream.md).
#pragma once

#include <tarnel/tarnel.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/byte_source.h"
#include "stream/packet_sync.h"
#include "stream/stream_error.h"

namespace tarnel {

// The library's header record, zeroed, with what the tool derives from it.
// It is read and written byte by byte so the host's byte order does not matter.
struct PacketHeader : MediaPacketHeader {
    PacketHeader() : MediaPacketHeader{} {}

    bool prefixed() const { return layout == uint32_t(kPrefixedLayout); }
    bool lengthInRange() const { return length >= kPacketHeaderBytes && length <= kMaxPacketLength; }
    // Audio bytes of one chunk once its prefix is skipped.
    size_t chunkAudioBytes() const;
    int64_t leadingBytes() const { return int64_t(leadingChunks) * chunkSize; }
    int64_t videoOffset() const { return kPacketHeaderBytes + leadingBytes(); }
};

PacketHeader parsePacketHeader(const uint8_t* bytes);
void writePacketHeader(const PacketHeader& header, uint8_t* bytes);

// Audio samples the packet's chunks give when they are of `codec`.
int64_t packetAudioSamples(const PacketHeader& header, const AudioCodecInfo& codec);

// Why the declared length cannot frame a packet, or nullopt.
std::optional<std::string> declaredLengthProblem(const PacketHeader& header);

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
    uint64_t skippedBefore = 0;  // damaged bytes a recovering reader skipped right before it

    const uint8_t* video() const { return bytes.data() + header.videoOffset(); }
};

// A damaged range in words, as every front end reports it: "307200 damaged
// bytes skipped at offset 1234, before packet 117: REASON" (or "at the end
// of the file" for a range that runs to it).
std::string describeDamage(const DamagedRange& range, uint64_t fileSize);

// A reader's message (it begins with `path`) with the file named `name`, as
// a host that reads a stand-in for the user's file names it.
std::string renamedFile(const std::string& message, const std::string& path, const std::string& name);

// A packet the file cannot deliver: the packets before it were fine.
struct DamagedStream : StreamError {
    using StreamError::StreamError;
};

enum class ReadMode {
    Recover,  // skip damage to the next packet, recording each damaged range
    Strict,   // throw DamagedStream at the first packet that is not well framed
};

// Reads a packet stream through a window of at most two packets' worth of
// bytes, whatever its size: a file, or a live input (openByteSource).
class PacketReader {
public:
    explicit PacketReader(const std::string& path, ReadMode mode = ReadMode::Recover);  // throws StreamError

    // False at the end of the file. Recover mode skips what examineBytes()
    // calls damage. Strict mode throws DamagedStream for a malformed or
    // truncated packet, and delivers packets the library would reject.
    // Both throw DamagedStream when the file cannot be read.
    bool next(Packet& packet);

    // Recover mode: every damaged range so far, each complete once the
    // packet after it is delivered or the file has ended.
    const std::vector<DamagedRange>& damage() const { return damage_; }
    // Called with each damaged range once it is complete.
    std::function<void(const DamagedRange&)> onDamage;
    // Recover mode: called with the damaged bytes as they are skipped, in
    // pieces, before the packet after them is delivered. With the packets'
    // bytes they are the stream's bytes in order, for a host that passes the
    // stream on as it came (a stand-in camera, a relay).
    std::function<void(const uint8_t* bytes, size_t size)> onSkipped;

    // Goes on at `offset`, where packet `index` starts (known from an earlier
    // pass over the file), as if the packets before it had been read.
    void seek(uint64_t offset, size_t index);

    const std::string& path() const { return path_; }
    // A file's size; a live input's once it has ended (so that damage at
    // its end is worded as a file's is), 0 before.
    uint64_t fileSize() const { return live_ && fileEnded_ ? position_ + (windowEnd_ - windowBegin_) : fileSize_; }
    bool live() const { return live_; }
    // Offset of the first byte neither delivered nor skipped.
    uint64_t position() const { return position_; }

private:
    // Makes the window hold at least `wanted` bytes, or all the file has left.
    void fill(size_t wanted);
    void consume(size_t bytes);
    void closeDamage();
    [[noreturn]] void damaged(const std::string& what) const;

    std::string path_;
    ReadMode mode_;
    std::unique_ptr<ByteSource> source_;
    uint64_t fileSize_ = 0;
    bool live_ = false;
    uint64_t position_ = 0;
    size_t index_ = 0;

    std::vector<uint8_t> window_;
    size_t windowBegin_ = 0;  // bytes [windowBegin_, windowEnd_) of window_ start at position_
    size_t windowEnd_ = 0;
    bool fileEnded_ = false;
    bool inSync_ = true;
    std::optional<DamagedRange> openDamage_;
    std::vector<DamagedRange> damage_;
};

// The audio codec code of the first packet the library accepts that carries
// audio chunks, past any damage; nullopt when there is none. On a live input
// only the first kLiveProbePackets are looked at.
constexpr size_t kLiveProbePackets = 256;
std::optional<uint8_t> firstAudioCodec(const std::string& path);

}  // namespace tarnel
