/*
 * Reads fixture and sample files into memory on first request and keeps them for the life of the
 * process, so benchmark closures can hold plain references to them. Elementary audio is cut into
 * equal chunks, while a packet stream is walked header by header and split into audio chunks and
 * video payloads next to the untouched packets. A packet stream that is missing or has a bad
 * length throws instead of giving a short input.
 */
#include "bench_inputs.h"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace {

// Drops an incomplete tail: 1000 bytes cut by 320 give chunks at 0, 320 and 640, and the last 40
// bytes are left out. chunkBytes must not be zero, or the loop would never advance.
std::vector<Bytes> cutInto(const Bytes& stream, size_t chunkBytes) {
    std::vector<Bytes> chunks;
    for (size_t offset = 0; offset + chunkBytes <= stream.size(); offset += chunkBytes) {
        chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                            stream.begin() + static_cast<std::ptrdiff_t>(offset + chunkBytes));
    }
    return chunks;
}

AudioInput audioFixture(const std::string& name, size_t chunkBytes, int32_t samplesPerChunk) {
    AudioInput input;
    input.chunks = cutInto(readFixture("audio/" + name), chunkBytes);
    input.samplesPerChunk = samplesPerChunk;
    return input;
}

VideoInput videoFixture(const std::string& name, int32_t width, int32_t height) {
    VideoInput input;
    input.payloads = readPictures(name);
    input.width = width;
    input.height = height;
    return input;
}

// Builds the value byte by byte, so the host's byte order does not matter: 2C 01 00 00 gives 300.
// The casts come before the shifts to keep the top byte out of an int's sign bit.
uint32_t le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Mu-law has one byte per sample, so its count follows the chunk size; the other two codecs have
// fixed blocks.
int32_t samplesPerChunk(uint8_t audioCodec, size_t audioBytes) {
    switch (audioCodec) {
        case kAudioCodecG721: return kG721ChunkSamples;
        case kAudioCodecLayer2: return kLayer2ChunkSamples;
        default: return static_cast<int32_t>(audioBytes);
    }
}

// The committed samples are well formed; anything else is a broken checkout.
PacketStreamInput readPacketStream(const std::string& path, int32_t width, int32_t height) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing packet stream " + path);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    PacketStreamInput input;
    input.width = input.video.width = width;
    input.height = input.video.height = height;
    // The step is at the end of the body, by each packet's own length. Trailing bytes too few for
    // a header end the loop without an error.
    for (size_t offset = 0; offset + kPacketHeaderBytes <= file.size();) {
        const uint8_t* header = file.data() + offset;
        const size_t length = le32(header + 4);
        // The length includes the header, so the lower bound also guarantees that offset moves
        // forward.
        if (length < kPacketHeaderBytes || offset + length > file.size()) {
            throw std::runtime_error("truncated packet stream " + path);
        }
        input.packets.emplace_back(header, header + length);

        const bool prefixed = le32(header) == static_cast<uint32_t>(kPrefixedLayout);
        const size_t videoLength = le32(header + 20);
        // Little-endian 16-bit size, prefix included: bytes A0 00 give 160.
        const size_t chunkSize = header[26] | header[27] << 8;
        const size_t skip = prefixed ? kChunkPrefixBytes : 0;
        input.audioCodec = header[28];
        const uint8_t* chunk = header + kPacketHeaderBytes;
        // Moves the shared chunk cursor by the full chunk size but copies only what follows the
        // prefix. The calls below must keep the packet's order: leading chunks, video, then the
        // remaining chunks.
        auto takeChunks = [&](int32_t count) {
            for (int32_t i = 0; i < count; ++i, chunk += chunkSize) {
                input.audio.chunks.emplace_back(chunk + skip, chunk + chunkSize);
            }
        };
        // Read as signed, so a byte of FF means -1 and takes no chunks.
        takeChunks(static_cast<int8_t>(header[25]));
        input.video.payloads.emplace_back(chunk, chunk + videoLength);
        chunk += videoLength;
        takeChunks(header[24]);
        if (chunkSize > skip) input.audio.samplesPerChunk = samplesPerChunk(input.audioCodec, chunkSize - skip);
        offset += length;
    }
    return input;
}

int64_t totalBytes(const std::vector<Bytes>& pieces) {
    int64_t total = 0;
    for (const Bytes& piece : pieces) total += static_cast<int64_t>(piece.size());
    return total;
}

}  // namespace

int64_t AudioInput::bytes() const { return totalBytes(chunks); }
int64_t VideoInput::bytes() const { return totalBytes(payloads); }
int64_t PacketStreamInput::bytes() const { return totalBytes(packets); }

// A function-local static is built on the first call, so rows registered during another source
// file's static initialisation still find it loaded.
const AudioInput& mulawInput() {
    static const AudioInput input = audioFixture("mulaw_8k.ulaw", kMulawChunkMaxSamples, kMulawChunkMaxSamples);
    return input;
}

const AudioInput& g721Input() {
    static const AudioInput input = audioFixture("g721_sine440.g726", kG721ChunkAudioBytes, kG721ChunkSamples);
    return input;
}

const AudioInput& layer2Input() {
    static const AudioInput input = audioFixture("mp2_16k.mp2", kLayer2ChunkAudioBytes, kLayer2ChunkSamples);
    return input;
}

const VideoInput& videoCifInput() {
    static const VideoInput input = videoFixture("xvid_352x288_nob", 352, 288);
    return input;
}

const VideoInput& video720pInput() {
    static const VideoInput input = videoFixture("mpeg4_1280x720_nob", 1280, 720);
    return input;
}

// Each name is parsed once. std::map does not move its elements on insertion, so references
// returned earlier stay valid as more streams are added.
const PacketStreamInput& sampleStreamInput(const std::string& name) {
    static std::map<std::string, PacketStreamInput> inputs;
    auto found = inputs.find(name);
    if (found == inputs.end()) {
        const std::string path = std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_" + name + ".tpk";
        found = inputs.emplace(name, readPacketStream(path, 352, 288)).first;
    }
    return found->second;
}
