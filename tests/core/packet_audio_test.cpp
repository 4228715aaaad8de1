// Audio chunks through the public interface: the chunk layout, the codec
// dispatch, packet order and the PCM limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/library_test.h"
#include "tarnel/tarnel.h"

namespace {

// The handle is passed in, not owned. Codec state lives in the instance, so a test keeps one
// handle to go on with a stream and creates another to start afresh.
class PacketAudio : public LibraryTest {
protected:
    static Samples decode(int32_t handle, const PacketPlan& plan) { return decodePcm(handle, buildPacket(plan)); }
};

// Does no bounds check: the caller must keep offset + count within bytes.
Bytes slice(const Bytes& bytes, size_t offset, size_t count) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

Bytes prefixed(const Bytes& audio) {
    Bytes chunk(kChunkPrefixBytes + audio.size(), 0xEE);  // the prefix is skipped, whatever it holds
    std::copy(audio.begin(), audio.end(), chunk.begin() + kChunkPrefixBytes);
    return chunk;
}

// chunkSize has 16 bits, so the cast would cut a size above 65535; the largest chunk here has
// 24001 bytes.
PacketPlan oneChunk(uint8_t codec, const Bytes& chunk, uint32_t layout = 0) {
    PacketPlan plan;
    plan.audioCodec = codec;
    plan.layout = layout;
    plan.chunkSize = static_cast<uint16_t>(chunk.size());
    plan.leading = {chunk};
    return plan;
}

}  // namespace

TEST_F(PacketAudio, MulawExpandsToScaledG711Values) {
    const Bytes codes = {0x00, 0x7F, 0x80, 0xFF, 0xF0, 0x70, 0xEF, 0x55};
    // 0x55 shows the steps: its complement 0xAA has the sign bit set, segment 2 and step 10, so
    // the magnitude is 4 * ((53 << 2) - 33) = 716 and the sample -716. 0x7F and 0xFF are the two
    // zeros.
    const Samples expected = {-32124, 0, 32124, 0, 120, -120, 132, -716};
    EXPECT_EQ(decode(create(), oneChunk(kAudioCodecMulaw, codes)), expected);
}

// Every byte value in one chunk, against G.711's decoder output (sign,
// 3-bit segment, 4-bit step of the complemented byte) scaled by 4.
TEST_F(PacketAudio, MulawExpandsEveryByteValue) {
    Bytes codes(256);
    for (int b = 0; b < 256; ++b) codes[b] = static_cast<uint8_t>(b);
    const Samples decoded = decode(create(), oneChunk(kAudioCodecMulaw, codes));
    ASSERT_EQ(decoded.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const int complemented = ~b & 0xFF;
        const int segment = (complemented >> 4) & 7;
        const int step = complemented & 15;
        // 33 is added before the shift and taken off after it, which makes the segments join:
        // segment 0 ends at 4 * (63 - 33) = 120 and segment 1 starts at 4 * (66 - 33) = 132.
        const int magnitude = 4 * (((2 * step + 33) << segment) - 33);
        EXPECT_EQ(decoded[b], (complemented & 0x80) != 0 ? -magnitude : magnitude) << "byte " << b;
    }
}

TEST_F(PacketAudio, MulawStreamMatchesFfmpegExactly) {
    const Bytes stream = readFixture("audio/mulaw_8k.ulaw");
    const Bytes reference = readFixture("audio/mulaw_8k.ref.s16");
    const int32_t handle = create();
    Samples decoded;
    // A tail shorter than 160 bytes is left out, and the size check below then fails against a
    // reference for the whole stream.
    for (size_t offset = 0; offset + 160 <= stream.size(); offset += 160) {
        const Samples part = decode(handle, oneChunk(kAudioCodecMulaw, slice(stream, offset, 160)));
        decoded.insert(decoded.end(), part.begin(), part.end());
    }
    // Must stop the test on a mismatch, because memcmp reads reference.size() bytes from decoded.
    ASSERT_EQ(decoded.size() * 2, reference.size());
    EXPECT_EQ(std::memcmp(decoded.data(), reference.data(), reference.size()), 0);
}

// What each codec appends for one chunk of a given shape.
TEST_F(PacketAudio, PcmPerChunkByCodecAndLayout) {
    struct Case {
        const char* what;
        uint8_t codec;
        bool prefixedLayout;
        size_t audioBytes;
        int32_t pcmBytes;
    };
    // A mu-law byte gives one 16-bit sample, so 160 bytes become 320. A G.721 byte holds two 4-bit
    // codes, so 160 bytes become 320 samples, or 640 bytes. A Layer II frame has 1152 samples, or
    // 2304 bytes.
    const Case cases[] = {
        {"mu-law 160", kAudioCodecMulaw, false, 160, 320},
        {"mu-law prefixed 160", kAudioCodecMulaw, true, 160, 320},
        {"mu-law 1000, beyond the scratch", kAudioCodecMulaw, false, 1000, 2000},
        {"mu-law 24000 fills the PCM buffer", kAudioCodecMulaw, false, 24000, 48000},
        {"mu-law 24001 does not fit", kAudioCodecMulaw, false, 24001, 0},
        {"mu-law empty", kAudioCodecMulaw, false, 0, 0},
        {"G.721 160", kAudioCodecG721, false, 160, 640},
        {"G.721 prefixed 160", kAudioCodecG721, true, 160, 640},
        {"G.721 200 reads 160", kAudioCodecG721, false, 200, 640},
        {"G.721 159 is too short", kAudioCodecG721, false, 159, 0},
        {"G.721 prefixed 159 is too short", kAudioCodecG721, true, 159, 0},
        {"Layer II 144", kAudioCodecLayer2, false, 144, 2304},
        {"Layer II prefixed 144", kAudioCodecLayer2, true, 144, 2304},
        {"Layer II 143 is too short", kAudioCodecLayer2, false, 143, 0},
        {"code 7 has no decoder", 7, false, 160, 0},
    };
    for (const Case& c : cases) {
        const Bytes audio(c.audioBytes, 0x5A);
        const Bytes chunk = c.prefixedLayout ? prefixed(audio) : audio;
        const PacketPlan plan = oneChunk(c.codec, chunk, c.prefixedLayout ? kPrefixedLayout : 0);
        const int32_t handle = create();
        EXPECT_EQ(decode(handle, plan).size() * 2, static_cast<size_t>(c.pcmBytes)) << c.what;
        Release(handle);
    }
}

TEST_F(PacketAudio, PrefixWithoutAudioAddsNothing) {
    const PacketPlan plan = oneChunk(kAudioCodecMulaw, Bytes(20, 0x80), kPrefixedLayout);
    EXPECT_TRUE(decode(create(), plan).empty());
}

// Whole chunks only: the chunk that would overflow the PCM buffer is skipped,
// and the ones before it are kept.
TEST_F(PacketAudio, PcmBufferHoldsWholeChunksOnly) {
    struct Case {
        uint8_t codec;
        uint16_t chunkSize;
        int chunks;
        int32_t pcmBytes;
    };
    // Of 48000 bytes, 75 G.721 chunks use exactly all, 20 Layer II chunks use 46080 and leave too
    // little for another 2304, and three mu-law chunks use 42000 where a fourth would need 56000.
    for (const Case& c : {Case{kAudioCodecG721, 160, 76, 75 * 640}, Case{kAudioCodecLayer2, 144, 21, 20 * 2304},
                          Case{kAudioCodecMulaw, 7000, 4, 3 * 14000}}) {
        PacketPlan plan;
        plan.audioCodec = c.codec;
        plan.chunkSize = c.chunkSize;
        // The split puts the overflow among the trailing chunks, so both groups must count against
        // one limit: 21 chunks become 10 and 11.
        plan.leading.assign(c.chunks / 2, Bytes(c.chunkSize, 0x33));
        plan.trailing.assign(c.chunks - c.chunks / 2, Bytes(c.chunkSize, 0x33));
        const int32_t handle = create();
        EXPECT_EQ(decode(handle, plan).size() * 2, static_cast<size_t>(c.pcmBytes)) << int{c.codec};
        Release(handle);
    }
}

TEST_F(PacketAudio, ChunksComeOutInPacketOrder) {
    const Bytes stream = readFixture("audio/g721_sine440.g726");
    const Bytes a = slice(stream, 1600, 160), b = slice(stream, 1760, 160), c = slice(stream, 1920, 160);

    PacketPlan together;
    together.audioCodec = kAudioCodecG721;
    together.chunkSize = 160;
    together.leading = {a, b};
    together.trailing = {c};
    const Samples combined = decode(create(), together);
    ASSERT_EQ(combined.size() * 2, 1920u);

    // G.721 is adaptive, so a sample depends on the codes before it. The three chunks must go
    // through one instance, fresh like the one for the combined packet, or b and c would decode
    // from the wrong state.
    const int32_t separate = create();
    Samples expected;
    for (const Bytes& chunk : {a, b, c}) {
        const Samples part = decode(separate, oneChunk(kAudioCodecG721, chunk));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(combined, expected);
}

TEST_F(PacketAudio, PacketWithoutAudioAfterOneWithAudioReportsNone) {
    const int32_t handle = create();
    EXPECT_EQ(decode(handle, oneChunk(kAudioCodecMulaw, Bytes(160, 0x80))).size(), 160u);
    // Needs the same handle: a count left over from the first packet would show up here as 160 old
    // samples.
    EXPECT_TRUE(decode(handle, PacketPlan{}).empty());
}
