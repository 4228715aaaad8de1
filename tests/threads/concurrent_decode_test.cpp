// Instances on different threads decoding at the same time: every thread's
// output, packet by packet, equals the decode of the same stream on one
// thread alone. Instances are created and released while other threads
// decode, which is when shared decoder state would show.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/packets.h"
#include "tarnel/tarnel.h"
#include "threads/start_gate.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLivePerThread = 4;  // 8 x 4: the whole table
constexpr int kPasses = 2;         // each thread decodes every stream twice

struct StreamCase {
    const char* name;
    const char* video;  // elementary stream under video/, or null for audio only
    int32_t width, height;
    const char* audio;  // raw stream under audio/, or null for video only
    uint8_t codec;
    uint16_t chunkBytes;
    bool prefixedLayout;
    int32_t leading, trailing;  // chunks ahead of and behind the video
};

// Every codec, both layouts, video with and without B-pictures and at both sizes.
const StreamCase kStreams[] = {
    {"mulaw", nullptr, 352, 288, "mulaw_8k.ulaw", kAudioCodecMulaw, 160, false, 2, 1},
    {"g721 prefixed", nullptr, 352, 288, "g721_sine440.g726", kAudioCodecG721, 160, true, 1, 1},
    {"layer2", nullptr, 352, 288, "mp2_16k.mp2", kAudioCodecLayer2, 144, false, 1, 0},
    {"xvid + g721", "xvid_352x288", 352, 288, "g721_loud.g726", kAudioCodecG721, 160, false, 1, 0},
    {"mpeg4 + layer2", "mpeg4_352x288_nob", 352, 288, "mp2_16k.mp2", kAudioCodecLayer2, 144, false, 0, 1},
    {"xvid 720p + mulaw", "xvid_1280x720", 1280, 720, "mulaw_8k.ulaw", kAudioCodecMulaw, 320, true, 1, 1},
    {"mpeg4 720p", "mpeg4_1280x720_nob", 1280, 720, nullptr, kAudioCodecMulaw, 0, false, 0, 0},
};
constexpr int kStreamCount = static_cast<int>(std::size(kStreams));

struct PreparedStream {
    int32_t width, height;
    std::vector<Bytes> packets;
};

// One packet per coded picture (or per group of chunks when audio only),
// the audio chunks taken from the stream in order; stops when either runs out.
PreparedStream prepare(const StreamCase& c) {
    PreparedStream prepared{c.width, c.height, {}};
    std::vector<Bytes> pictures;
    if (c.video != nullptr) {
        pictures = readPictures(c.video);
    }
    const Bytes audio = c.audio != nullptr ? readFixture(std::string("audio/") + c.audio) : Bytes();
    const size_t prefix = c.prefixedLayout ? kChunkPrefixBytes : 0;
    const size_t audioPerChunk = c.chunkBytes - prefix;
    size_t audioOffset = 0;
    const auto nextChunk = [&] {
        Bytes chunk(prefix, 0x5A);
        chunk.insert(chunk.end(), audio.begin() + audioOffset, audio.begin() + audioOffset + audioPerChunk);
        audioOffset += audioPerChunk;
        return chunk;
    };
    const size_t chunksPerPacket = static_cast<size_t>(c.leading + c.trailing);
    for (uint32_t tag = 0;; ++tag) {
        if (c.video != nullptr && tag == pictures.size()) break;
        if (audioOffset + chunksPerPacket * audioPerChunk > audio.size()) break;
        PacketPlan plan;
        plan.tag = tag;
        plan.audioCodec = c.codec;
        plan.layout = c.prefixedLayout ? kPrefixedLayout : 0;
        plan.chunkSize = c.chunkBytes;
        for (int32_t i = 0; i < c.leading; ++i) plan.leading.push_back(nextChunk());
        if (c.video != nullptr) plan.video = pictures[tag];
        for (int32_t i = 0; i < c.trailing; ++i) plan.trailing.push_back(nextChunk());
        prepared.packets.push_back(buildPacket(plan));
    }
    return prepared;
}

// What a host sees after one packet: the picture, the PCM and the tag.
std::string describe(const DecodeOutput& out) {
    const std::string picture = md5Hex(out.picture, static_cast<size_t>(out.pictureSize));
    const uint64_t pcm = fnv1a64(reinterpret_cast<const uint8_t*>(out.pcm), static_cast<size_t>(out.pcmBytes));
    return picture + " pcm " + std::to_string(out.pcmBytes) + ":" + std::to_string(pcm) + " tag " +
           std::to_string(out.tag);
}

using Outputs = std::vector<std::string>;

struct Decoding {
    explicit Decoding(const PreparedStream* decoded) : stream(decoded) {}
    const PreparedStream* stream;
    int32_t handle = -1;
    bool live = false;  // created and not yet released
    size_t next = 0;
    Outputs outputs;
};

bool createFor(Decoding& decoding) {
    const int32_t size[2] = {decoding.stream->width, decoding.stream->height};
    decoding.live = Create(&decoding.handle, size) == kTarnelOk;
    return decoding.live;
}

// Decodes the next packet, and releases the instance after the last one.
void decodeNext(Decoding& decoding) {
    const Bytes& packet = decoding.stream->packets[decoding.next++];
    DecodeOutput out;
    if (Decode(decoding.handle, packet.data(), static_cast<int32_t>(packet.size()), &out) != kTarnelOk) {
        decoding.outputs.push_back("bad handle");
    } else {
        decoding.outputs.push_back(describe(out));
    }
    if (decoding.next == decoding.stream->packets.size()) {
        Release(decoding.handle);
        decoding.live = false;
    }
}

class ConcurrentDecode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Initial(), 0);
        for (const StreamCase& c : kStreams) {
            streams_.push_back(prepare(c));
            ASSERT_GT(streams_.back().packets.size(), 4u) << c.name;
        }
        for (const PreparedStream& stream : streams_) {
            Decoding alone(&stream);
            ASSERT_TRUE(createFor(alone));
            while (alone.live) decodeNext(alone);
            alone_.push_back(alone.outputs);
        }
    }
    void TearDown() override { Cleanup(); }

    std::vector<PreparedStream> streams_;
    std::vector<Outputs> alone_;  // per stream, decoded on the test's thread
};

}  // namespace

// Thread t decodes every stream, starting them in an order rotated by t and
// keeping four live: one packet of each per round, and the next stream
// starts as soon as one ends. So one thread's Create and Release overlap
// the others' decoding, with the table full at times.
TEST_F(ConcurrentDecode, EveryThreadsOutputEqualsTheSingleThreadedDecode) {
    std::vector<std::vector<Outputs>> results(kThreads, std::vector<Outputs>(kPasses * kStreamCount));
    std::vector<int> failedCreates(kThreads, 0);
    StartGate gate(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Decoding> decodings;
            for (int run = 0; run < kPasses * kStreamCount; ++run)
                decodings.emplace_back(&streams_[(t + run) % kStreamCount]);
            gate.arriveAndWait();
            size_t started = 0;
            int live = 0;
            while (started < decodings.size() || live > 0) {
                for (; started < decodings.size() && live < kLivePerThread; ++started) {
                    if (createFor(decodings[started])) ++live;
                    else ++failedCreates[t];
                }
                for (size_t d = 0; d < started; ++d) {
                    if (!decodings[d].live) continue;
                    decodeNext(decodings[d]);
                    if (!decodings[d].live) --live;
                }
            }
            for (size_t run = 0; run < decodings.size(); ++run) results[t][run] = decodings[run].outputs;
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failedCreates[t], 0) << "thread " << t;
        for (int run = 0; run < kPasses * kStreamCount; ++run) {
            const int s = (t + run) % kStreamCount;
            EXPECT_EQ(results[t][run], alone_[s]) << kStreams[s].name << ", thread " << t << ", run " << run;
        }
    }
}
