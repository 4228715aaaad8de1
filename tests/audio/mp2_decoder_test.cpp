// Layer II entry, chunk decoder and a real stream against ffmpeg's decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/mp2_bit_writer.h"
#include "audio/mp2_decoder.h"

namespace {

// Drives the Layer II decoder from raw input bytes to PCM. The fixture owns one initialised
// decoder, and its decode helper resets the output buffer and byte count to marker values before
// each call, so a test can tell what the call wrote from what it left alone. The tests follow the
// return values: 0 for a decoded frame, 1 for an incomplete one, -1 for a refusal, each with its
// effect on the queue and the header word. Synthesis state carries over between frames, so two
// decoders are compared only after the same frames. The last test decodes a whole fixture stream.
std::vector<uint8_t> frameOf(const std::vector<uint8_t>& header, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame = header;
    frame.insert(frame.end(), body.begin(), body.end());
    frame.resize(kLayer2FrameBytes, 0);
    return frame;
}

// A body that makes sound: every subband allocated with 3 levels, the side
// information in front of a repeating bit pattern.
std::vector<uint8_t> loudBody() {
    std::map<int, Mp2BitWriter::Subband> subbands;
    // Allocation 1, and scfsi 2 so that one scale factor serves the whole frame; the scale index
    // cycles through 0 to 7 across the subbands.
    for (int s = 0; s < kMp2CodedSubbands; ++s) subbands[s] = {1, 2, {s % 8}};
    Mp2BitWriter writer;
    // Takes 75 allocation, 60 scfsi and 180 scale factor bits, 315 of the body's 1120, which
    // leaves room for 100 whole pattern bytes.
    writer.sideInfo(subbands);
    while (writer.bitCount() + 8 <= kMp2BodyBytes * 8) writer.put(0xB4, 8);
    return writer.bytes(kMp2BodyBytes);
}

class ChunkDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        decoder_ = std::make_unique<Mp2Decoder>();
        mp2InitDecoder(decoder_.get());
    }
    // Also runs after a test that has already released the decoder, so releasing twice has to
    // work.
    void TearDown() override { mp2ReleaseDecoder(decoder_.get()); }

    int32_t decode(const std::vector<uint8_t>& input, int32_t capacity = kLayer2ScratchBytes) {
        // The buffer has the same size whatever capacity is passed on, so the capacity tests vary
        // only the number the decoder is told.
        output_.assign(kLayer2ScratchBytes, 0xCD);
        // A count still at -7 afterwards shows that the call did not write it.
        outputBytes_ = -7;
        // Empty input goes in as a null pointer with size 0.
        return mp2DecodeChunk(decoder_.get(), input.empty() ? nullptr : input.data(),
                              static_cast<int32_t>(input.size()), output_.data(), capacity,
                              &outputBytes_);
    }
    std::vector<uint8_t> pcm() const {
        return {output_.begin(), output_.begin() + kLayer2PcmBytes};
    }
    const BufferChain& chain() const { return decoder_->chain; }

    std::unique_ptr<Mp2Decoder> decoder_;
    std::vector<uint8_t> output_;
    int32_t outputBytes_ = 0;
};

TEST_F(ChunkDecoderTest, InitialisationLeavesAZeroRecordWithItsBitPositionAndRing) {
    // Fills the record with a non-zero pattern so that each zero found below must come from
    // mp2InitDecoder. Nothing has been queued yet, so overwriting the chain pointers loses no
    // node.
    std::memset(decoder_.get(), 0x5A, sizeof(Mp2Decoder));
    EXPECT_EQ(mp2InitDecoder(decoder_.get()), 1);
    EXPECT_EQ(decoder_->bytePointer, decoder_->bitSpace[0] + kMp2BodyOffset);
    EXPECT_EQ(decoder_->synthesisRingIndex, 1);
    EXPECT_EQ(chain().oldest, nullptr);
    EXPECT_EQ(chain().newest, nullptr);
    EXPECT_EQ(chain().bytesQueued, 0);
    EXPECT_EQ(decoder_->bitIndex, 0);
    EXPECT_EQ(decoder_->bitSpaceHalf, 0);
    EXPECT_EQ(decoder_->headerWord, 0u);
    for (const auto& half : decoder_->bitSpace) {
        EXPECT_TRUE(std::all_of(std::begin(half), std::end(half), [](uint8_t b) { return b == 0; }));
    }
    for (const auto& bank : decoder_->synthesisHistory) {
        for (const auto& column : bank) {
            EXPECT_TRUE(std::all_of(std::begin(column), std::end(column), [](double v) { return v == 0.0; }));
        }
    }
}

struct HeaderCase {
    uint8_t bytes[4];
    uint32_t word;
};

class HeaderWordTest : public ChunkDecoderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderWordTest, AnyHeaderIsStoredFirstByteMostSignificantAndTheFrameDecodes) {
    const HeaderCase& c = GetParam();
    // The header's content does not decide whether the frame decodes: 12 34 56 78 and four zero
    // bytes give 0 just as FF F4 14 C4 does. The bytes with the top bit set also show that no sign
    // extension spills into the rest of the word.
    ASSERT_EQ(decode(frameOf({c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}, loudBody())), 0);
    EXPECT_EQ(decoder_->headerWord, c.word);
    EXPECT_EQ(outputBytes_, kLayer2PcmBytes);
    EXPECT_EQ(chain().bytesQueued, 0);
    EXPECT_EQ(chain().oldest, nullptr);
    EXPECT_EQ(chain().newest, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderWordTest,
                         ::testing::Values(HeaderCase{{0xFF, 0xF4, 0x14, 0xC4}, 0xFFF414C4u},
                                           HeaderCase{{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
                                           HeaderCase{{0x00, 0x00, 0x00, 0x00}, 0x00000000u},
                                           HeaderCase{{0x80, 0x00, 0x00, 0x01}, 0x80000001u}));

TEST_F(ChunkDecoderTest, BodyLandsAtItsOffsetWithZerosAroundIt) {
    ASSERT_EQ(decode(frameOf({0, 0, 0, 0}, std::vector<uint8_t>(kMp2BodyBytes, 0xFF))), 0);
    const uint8_t* half = decoder_->bitSpace[0];
    // Scans the whole half, not just the body, because bit reads that run past the body take their
    // bits from the bytes after it.
    for (int i = 0; i < kMp2BitSpaceHalfBytes; ++i) {
        const bool inBody = i >= kMp2BodyOffset && i < kMp2BodyOffset + kMp2BodyBytes;
        ASSERT_EQ(half[i], inBody ? 0xFF : 0x00) << "byte " << i;
    }
}

TEST_F(ChunkDecoderTest, AllZeroBodyGivesAFrameOfSilenceAndAdvancesTheRing) {
    ASSERT_EQ(decode(std::vector<uint8_t>(kLayer2FrameBytes, 0)), 0);
    EXPECT_EQ(outputBytes_, kLayer2PcmBytes);
    EXPECT_EQ(pcm(), std::vector<uint8_t>(kLayer2PcmBytes, 0));
    // Bytes beyond one frame of PCM must keep the 0xCD fill, although the decoder was told it had
    // more room.
    EXPECT_TRUE(std::all_of(output_.begin() + kLayer2PcmBytes, output_.end(),
                            [](uint8_t b) { return b == 0xCD; }));
    // Silence is no shortcut: even with no subband allocated, the frame has to move the ring from
    // its initial 1 to 13, where the next frame carries on.
    EXPECT_EQ(decoder_->synthesisRingIndex, 13);
}

struct CapacityCase {
    int32_t capacity;
    int32_t result;
};

class OutputCapacityTest : public ChunkDecoderTest,
                           public ::testing::WithParamInterface<CapacityCase> {};

// A frame of 1152 samples at 2 bytes is 2304 bytes, so the limit of 4608 is room for two, even
// though a successful call reports one. That is why 4607 is refused and 4608 accepted.
TEST_P(OutputCapacityTest, RefusesLessThanTwoFramesOfRoomWithItsMessage) {
    const CapacityCase& c = GetParam();
    testing::internal::CaptureStderr();
    const int32_t result = decode(frameOf({1, 2, 3, 4}, loudBody()), c.capacity);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    if (c.result == -1) {
        EXPECT_EQ(message, "To less out space\n");
        // The refusal comes before the input is queued or the header read, so a caller can offer
        // the same bytes again with a larger buffer.
        EXPECT_EQ(outputBytes_, -7);
        EXPECT_EQ(chain().bytesQueued, 0);
        EXPECT_EQ(chain().oldest, nullptr);
        EXPECT_EQ(decoder_->headerWord, 0u);
    } else {
        EXPECT_EQ(message, "");
        EXPECT_EQ(outputBytes_, kLayer2PcmBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, OutputCapacityTest,
                         ::testing::Values(CapacityCase{4607, -1}, CapacityCase{0, -1},
                                           CapacityCase{-1, -1}, CapacityCase{4608, 0},
                                           CapacityCase{8192, 0}));

// Fewer than 4 bytes queued: refused without touching the empty queue; what
// was brought stays queued, and the rest of the frame completes it.
class ShortInputTest : public ChunkDecoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShortInputTest, FewerThanFourBytesAreRefusedAndHeldOver) {
    const int held = GetParam();
    const std::vector<uint8_t> frame = frameOf({0xAB, 0xCD, 0xEF, 0x01}, loudBody());
    EXPECT_EQ(decode({frame.begin(), frame.begin() + held}), -1);
    EXPECT_EQ(outputBytes_, -7);
    EXPECT_EQ(chain().bytesQueued, held);

    // The header may now straddle two nodes: with 3 bytes held, its last byte 0x01 is the first
    // byte of this second chunk.
    ASSERT_EQ(decode({frame.begin() + held, frame.end()}), 0);
    EXPECT_EQ(decoder_->headerWord, 0xABCDEF01u);
    EXPECT_EQ(chain().bytesQueued, 0);
    EXPECT_EQ(chain().oldest, nullptr);

    // A fresh decoder given the same frame in one piece sets the expected PCM. The outputs agree
    // only if the refused call left the synthesis state as it was.
    Mp2Decoder whole;
    mp2InitDecoder(&whole);
    std::vector<uint8_t> expected(kLayer2ScratchBytes);
    int32_t expectedBytes = 0;
    ASSERT_EQ(mp2DecodeChunk(&whole, frame.data(), kLayer2FrameBytes, expected.data(),
                             kLayer2ScratchBytes, &expectedBytes), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kLayer2PcmBytes, output_.begin()));
}

INSTANTIATE_TEST_SUITE_P(HeldBytes, ShortInputTest, ::testing::Values(0, 1, 2, 3));

TEST_F(ChunkDecoderTest, AnIncompleteFrameAsksForMoreAndKeepsItsBody) {
    const std::vector<uint8_t> frame = frameOf({9, 8, 7, 6}, loudBody());
    // Unlike the refusals, this call has already taken the 4 header bytes off the chain, so 100 -
    // 4 = 96 remain and the header word is set.
    EXPECT_EQ(decode({frame.begin(), frame.begin() + 100}), 1);
    EXPECT_EQ(outputBytes_, -7);
    EXPECT_EQ(decoder_->headerWord, 0x09080706u);
    EXPECT_EQ(chain().bytesQueued, 96);
    // Released by mp2ReleaseDecoder in TearDown.
}

TEST_F(ChunkDecoderTest, FailedAppendReadsNeitherHeaderNorBody) {
    const uint8_t bytes[kLayer2FrameBytes] = {0x11, 0x22, 0x33, 0x44};
    outputBytes_ = -7;
    output_.assign(kLayer2ScratchBytes, 0);
    // Calls the decoder directly because the decode helper takes the size from a vector and cannot
    // pass a negative one. The header bytes are non-zero, so a headerWord of 0 shows that they
    // were not read.
    EXPECT_EQ(mp2DecodeChunk(decoder_.get(), bytes, -kLayer2FrameBytes, output_.data(),
                             kLayer2ScratchBytes, &outputBytes_),
              -1);
    EXPECT_EQ(outputBytes_, -7);
    EXPECT_EQ(decoder_->headerWord, 0u);
    EXPECT_EQ(chain().oldest, nullptr);
    EXPECT_EQ(chain().bytesQueued, 0);
}

TEST_F(ChunkDecoderTest, ReleaseDropsQueuedInput) {
    // Two chunks of 50 bytes stay below the 144 of a frame, so input is still queued when the
    // release comes.
    const std::vector<uint8_t> partial(50, 3);
    decode(partial);
    decode(partial);
    ASSERT_NE(chain().oldest, nullptr);
    mp2ReleaseDecoder(decoder_.get());
    EXPECT_EQ(chain().oldest, nullptr);
    EXPECT_EQ(chain().newest, nullptr);
    EXPECT_EQ(chain().bytesQueued, 0);
}

TEST_F(ChunkDecoderTest, FrameChunkMatchesTheEntryAndWritesSilenceOnFailure) {
    // This second decoder sees the same frames as the fixture's, so their synthesis histories stay
    // equal and the PCM can be compared byte for byte after each frame.
    auto lockstep = std::make_unique<Mp2Decoder>();
    mp2InitDecoder(lockstep.get());
    const std::vector<uint8_t> frame = frameOf({0xFF, 0xF4, 0x14, 0xC4}, loudBody());

    // The 16 extra bytes stand guard behind the frame: they are checked at the end for writes past
    // kLayer2PcmBytes.
    std::vector<uint8_t> pcmOut(kLayer2PcmBytes + 16, 0xEE);
    for (int i = 0; i < 3; ++i) {
        mp2DecodeFrameChunk(lockstep.get(), frame.data(), pcmOut.data());
        ASSERT_EQ(decode(frame), 0);
        ASSERT_TRUE(std::equal(pcmOut.begin(), pcmOut.begin() + kLayer2PcmBytes, output_.begin()))
            << "frame " << i;
    }
    // Makes sure the buffer holds sound before the failing call; otherwise the silence check below
    // would pass even if nothing were written.
    ASSERT_TRUE(std::any_of(pcmOut.begin(), pcmOut.begin() + kLayer2PcmBytes,
                            [](uint8_t b) { return b != 0; }));

    // No input, so no header: silence, never the previous frame.
    mp2DecodeFrameChunk(lockstep.get(), nullptr, pcmOut.data());
    EXPECT_TRUE(std::all_of(pcmOut.begin(), pcmOut.begin() + kLayer2PcmBytes,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(pcmOut.begin() + kLayer2PcmBytes, pcmOut.end(),
                            [](uint8_t b) { return b == 0xEE; }));
}

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size.
std::vector<uint8_t> readFixture(const std::string& name) {
    std::ifstream file(std::string(TARNEL_FIXTURE_DIR) + "/audio/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// FNV-1a: the xor comes before the multiplication, and the product wraps modulo 2^64. Swapping the
// two steps would give a different hash.
uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// The index counts samples, not bytes. Samples are little-endian and signed: bytes FE FF form
// 0xFFFE, which the cast turns into -2.
int16_t sampleAt(const std::vector<uint8_t>& pcm, size_t index) {
    return static_cast<int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

// scripts/make_fixtures.sh: a three-tone signal through ffmpeg's mp2 encoder
// (16 kHz mono, 16 kbit/s) and ffmpeg's own decode of it.
TEST(Mp2StreamTest, DecodesFfmpegsStreamFrameByFrame) {
    const std::vector<uint8_t> stream = readFixture("mp2_16k.mp2");
    const std::vector<uint8_t> reference = readFixture("mp2_16k.ref.s16");
    ASSERT_FALSE(stream.empty());
    // Whole frames only, so the division below drops no trailing bytes.
    ASSERT_EQ(stream.size() % kLayer2FrameBytes, 0u);

    auto decoder = std::make_unique<Mp2Decoder>();
    mp2InitDecoder(decoder.get());
    const size_t frames = stream.size() / kLayer2FrameBytes;
    std::vector<uint8_t> pcm(frames * kLayer2PcmBytes);
    // One decoder runs through the entire stream because each frame's synthesis builds on the
    // history left by the one before.
    for (size_t f = 0; f < frames; ++f) {
        mp2DecodeFrameChunk(decoder.get(), stream.data() + f * kLayer2FrameBytes,
                            pcm.data() + f * kLayer2PcmBytes);
    }
    EXPECT_EQ(decoder->chain.oldest, nullptr);
    // The hash pins the output bit for bit, so any change in rounding fails here even when it
    // stays within the tolerance used against the reference.
    EXPECT_EQ(fnv1a64(pcm), 0x8E63F0894C1CB482ull);

    // Both decodes start at the first sample of the first frame: no offset.
    ASSERT_EQ(reference.size(), pcm.size());
    double largest = 0.0;
    for (size_t n = 0; n < pcm.size() / 2; ++n) {
        // Brings the reference from a full scale of 32768 down to 32767 before comparing: 16384
        // becomes 16383.5.
        const double theirs = sampleAt(reference, n) * (32767.0 / 32768.0);
        const double difference = std::fabs(sampleAt(pcm, n) - theirs);
        largest = std::max(largest, difference);
        ASSERT_LE(difference, 2.0) << "sample " << n;
    }
    // Reached only when each sample is within 2.0, as the assertion in the loop ends the test at
    // the first larger difference.
    RecordProperty("largest_difference", std::to_string(largest));
}

}  // namespace
