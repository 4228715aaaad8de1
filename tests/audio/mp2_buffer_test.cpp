// Layer II input chain and frame bit readers.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "audio/buffer.h"
#include "audio/mp2_decoder.h"

namespace {

// Exercises what feeds the Layer II decoder: the linked chain of input nodes, and the readers that
// take bit fields out of the decoder's body area. Chain tests append runs of bytes, take them back
// with chainCopyOut or chainReadByte, then check both end pointers and bytesQueued together, since
// these have to agree after each step. Bit reader tests initialise a decoder, copy bytes to
// bytePointer, read fields through one shared position and check the values as well as where that
// position ends.
class ChainTest : public ::testing::Test {
protected:
    // Some tests finish with nodes still queued and others with a drained chain, so chainClear has
    // to cope with both.
    void TearDown() override { chainClear(&chain_); }
    BufferChain chain_{};
};

// Byte i is first + i, wrapping at 256. The runs used here are at most 144 long, so no value
// repeats and a skipped or swapped byte shows up as a mismatch.
std::vector<uint8_t> countingBytes(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST_F(ChainTest, CopyOutSpansNodesAndDropsThem) {
    const std::vector<uint8_t> stream = countingBytes(144);
    BufferNode* first = chainAppend(&chain_, stream.data(), 100);
    BufferNode* second = chainAppend(&chain_, stream.data() + 100, 44);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->prev, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(chain_.bytesQueued, 144);

    // 0xEE is 238, outside the stream's values 0 to 143, so a byte the copy failed to write cannot
    // match by chance.
    std::vector<uint8_t> copied(144, 0xEE);
    chainCopyOut(&chain_, 144, copied.data());
    EXPECT_EQ(copied, stream);
    EXPECT_EQ(chain_.bytesQueued, 0);
    EXPECT_EQ(chain_.oldest, nullptr);
    EXPECT_EQ(chain_.newest, nullptr);
}

TEST_F(ChainTest, DroppingClearsTheBackLinkOfTheNewOldest) {
    const std::vector<uint8_t> stream = countingBytes(8);
    chainAppend(&chain_, stream.data(), 4);
    BufferNode* second = chainAppend(&chain_, stream.data() + 4, 4);
    std::vector<uint8_t> copied(4);
    // Takes exactly the first node's 4 bytes. The second node becomes the head, and its prev must
    // be null or it would still point at the dropped node.
    chainCopyOut(&chain_, 4, copied.data());
    ASSERT_EQ(chain_.oldest, second);
    EXPECT_EQ(second->prev, nullptr);
    EXPECT_EQ(chain_.newest, second);
}

TEST_F(ChainTest, CopyOutStopsWhenTheChainRunsDryAndIgnoresNonPositiveCounts) {
    // Values start at 1 because the destination is filled with 0: a byte copied by the zero or
    // negative request would make copied[0] non-zero.
    const std::vector<uint8_t> stream = countingBytes(10, 1);
    chainAppend(&chain_, stream.data(), 10);

    std::vector<uint8_t> copied(20, 0);
    chainCopyOut(&chain_, 0, copied.data());
    chainCopyOut(&chain_, -5, copied.data());
    EXPECT_EQ(chain_.bytesQueued, 10);
    EXPECT_EQ(copied[0], 0);

    // Asks for 20 bytes with 10 queued: the 10 are delivered, index 10 keeps its initial 0 and the
    // count ends at 0, not at -10.
    chainCopyOut(&chain_, 20, copied.data());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), copied.begin()));
    EXPECT_EQ(copied[10], 0);
    EXPECT_EQ(chain_.bytesQueued, 0);
    EXPECT_EQ(chain_.oldest, nullptr);
}

TEST_F(ChainTest, ReadByteReturnsMinusOneOnAnEmptyChain) {
    EXPECT_EQ(chainReadByte(&chain_), -1);

    const uint8_t bytes[] = {0xFF, 0x00};
    chainAppend(&chain_, bytes, 2);
    // A data byte of 0xFF has to come back as 255, distinct from the -1 that reports an empty
    // chain.
    EXPECT_EQ(chainReadByte(&chain_), 0xFF);
    EXPECT_EQ(chainReadByte(&chain_), 0x00);
    // The exhausted node waits at the head until the next read drops it.
    EXPECT_NE(chain_.oldest, nullptr);
    EXPECT_EQ(chain_.bytesQueued, 0);
    EXPECT_EQ(chainReadByte(&chain_), -1);
    EXPECT_EQ(chain_.oldest, nullptr);
    EXPECT_EQ(chain_.newest, nullptr);
}

TEST_F(ChainTest, FailedAppendLeavesTheChainUnchanged) {
    const uint8_t bytes[] = {1, 2, 3};
    chainAppend(&chain_, bytes, 3);
    BufferNode* before = chain_.newest;
    // The negative size makes the append fail; a half-linked node would show in newest, in
    // before->next or in the count.
    EXPECT_EQ(chainAppend(&chain_, bytes, -1), nullptr);
    EXPECT_EQ(chain_.newest, before);
    EXPECT_EQ(chain_.oldest, before);
    EXPECT_EQ(before->next, nullptr);
    EXPECT_EQ(chain_.bytesQueued, 3);
}

// A frame arriving in pieces: 4 header bytes read one by one, then a
// 140-byte copy, must see the bytes in order and leave nothing queued.
class ChainSplitTest : public ChainTest, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(ChainSplitTest, HeaderReadThenBodyCopyConsumesTheFrameInOrder) {
    const std::vector<uint8_t> frame = countingBytes(144, 7);
    size_t appended = 0;
    for (int size : GetParam()) {
        ASSERT_NE(chainAppend(&chain_, frame.data() + appended, size), nullptr);
        appended += static_cast<size_t>(size);
    }
    // Guards the parameters themselves: each list of piece sizes has to add up to the 144-byte
    // frame.
    ASSERT_EQ(appended, frame.size());

    for (int i = 0; i < 4; ++i) EXPECT_EQ(chainReadByte(&chain_), frame[static_cast<size_t>(i)]);
    EXPECT_EQ(chain_.bytesQueued, 140);
    std::vector<uint8_t> body(140);
    chainCopyOut(&chain_, 140, body.data());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), frame.begin() + 4));
    EXPECT_EQ(chain_.bytesQueued, 0);
    EXPECT_EQ(chain_.oldest, nullptr);
    EXPECT_EQ(chain_.newest, nullptr);
}

// The splits move the node borders relative to the header. With {4, 140} the first node is used up
// but still at the head when the copy starts. With {1, 142, 1} the header takes 1 + 3 bytes from
// two nodes and the body 139 + 1.
INSTANTIATE_TEST_SUITE_P(Splits, ChainSplitTest,
                         ::testing::Values(std::vector<int>{144}, std::vector<int>{100, 44},
                                           std::vector<int>{4, 140}, std::vector<int>{2, 2, 140},
                                           std::vector<int>{1, 142, 1},
                                           std::vector<int>{3, 70, 71}));

// Bit readers over the body area of a freshly initialised decoder.
class BitReaderTest : public ::testing::Test {
protected:
    void SetUp() override { mp2InitDecoder(&decoder_); }
    // Has no bounds check and writes wherever bytePointer stands, so call it before the first read
    // and with no more bytes than the area holds.
    void place(const std::vector<uint8_t>& bytes) {
        std::memcpy(decoder_.bytePointer, bytes.data(), bytes.size());
    }
    ptrdiff_t byteOffset() const { return decoder_.bytePointer - body(); }
    const uint8_t* body() const { return decoder_.bitSpace[0] + kMp2BodyOffset; }
    Mp2Decoder decoder_;
};

enum class Reader { k24, k16 };

struct BitRead {
    Reader reader;
    int32_t bits;
    int32_t expected;
};

// The end position is whole bytes passed plus a bit index in the next one: 6 bits read from bit 6
// reach bit 12, which is byte offset 1, bit index 4.
struct BitReadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t startBitIndex;
    std::vector<BitRead> reads;
    ptrdiff_t endByteOffset;
    int32_t endBitIndex;
};

class BitReadSequenceTest : public BitReaderTest,
                            public ::testing::WithParamInterface<BitReadCase> {};

TEST_P(BitReadSequenceTest, ReadsMostSignificantFirstAndAdvances) {
    const BitReadCase& c = GetParam();
    place(c.bytes);
    decoder_.bitIndex = c.startBitIndex;
    for (const BitRead& read : c.reads) {
        // Both readers advance the same position. In MixedWidths, 9C 3F C1 splits into 1001, 11,
        // 0000111111, 110000 and 01, which is 24 bits and so ends at byte 3, bit 0.
        const int32_t value = read.reader == Reader::k24 ? readBits24(&decoder_, read.bits)
                                                         : readBits16(&decoder_, read.bits);
        EXPECT_EQ(value, read.expected) << read.bits << " bits";
    }
    EXPECT_EQ(byteOffset(), c.endByteOffset);
    EXPECT_EQ(decoder_.bitIndex, c.endBitIndex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitReadSequenceTest,
    ::testing::Values(
        BitReadCase{"A5ThreeThenFive24", {0xA5}, 0, {{Reader::k24, 3, 5}, {Reader::k24, 5, 5}}, 1, 0},
        BitReadCase{"A5ThreeThenFive16", {0xA5}, 0, {{Reader::k16, 3, 5}, {Reader::k16, 5, 5}}, 1, 0},
        // Last 2 bits of 0b......10, then the first 4 of 0b1011....: 0b101011.
        BitReadCase{"SixBitsAcrossAByte", {0x02, 0xB0}, 6, {{Reader::k16, 6, 0x2B}}, 1, 4},
        BitReadCase{"ZeroBitsStayPut24", {0xFF}, 3, {{Reader::k24, 0, 0}, {Reader::k24, -2, 0}}, 0, 3},
        BitReadCase{"ZeroBitsStayPut16", {0xFF}, 5, {{Reader::k16, 0, 0}}, 0, 5},
        // Widest window use: 17 bits from bit 7 span all three bytes.
        BitReadCase{"SeventeenFromBitSeven", {0x01, 0xFF, 0xFF, 0x00}, 7,
                    {{Reader::k24, 17, 0x1FFFF}}, 3, 0},
        BitReadCase{"NineFromBitSeven", {0x01, 0x00, 0x80}, 7, {{Reader::k16, 9, 0x100}}, 2, 0},
        BitReadCase{"MixedWidths", {0x9C, 0x3F, 0xC1}, 0,
                    {{Reader::k24, 4, 0x9}, {Reader::k16, 2, 3}, {Reader::k24, 10, 0x03F},
                     {Reader::k16, 6, 0x30}, {Reader::k24, 2, 1}},
                    3, 0}),
    [](const ::testing::TestParamInfo<BitReadCase>& info) { return std::string(info.param.name); });

TEST_F(BitReaderTest, ReadsBeyondTheBodyFindZeros) {
    place(std::vector<uint8_t>(kMp2BodyBytes, 0xFF));
    for (int i = 0; i < kMp2BodyBytes * 8 / 16; ++i) ASSERT_EQ(readBits24(&decoder_, 16), 0xFFFF);
    // A frame asks for up to 6735 bits; everything past bit 1120 reads 0.
    int32_t bitsRead = kMp2BodyBytes * 8;
    // Each round reads 17 + 9 = 26 bits, so the starting bit within a byte keeps shifting. The
    // last round starts at bit 6710 and ends at 6736, which covers the whole 6735.
    while (bitsRead + 17 <= 6735) {
        ASSERT_EQ(readBits24(&decoder_, 17), 0) << "at bit " << bitsRead;
        ASSERT_EQ(readBits16(&decoder_, 9), 0) << "at bit " << bitsRead;
        bitsRead += 26;
    }
}

}  // namespace
