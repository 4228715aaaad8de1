// Layer II side information and dequantisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/mp2_bit_writer.h"
#include "audio/mp2_decoder.h"
#include "audio/mp2_dequant.h"

namespace {

// Checks how a frame body turns into subband samples. Each test writes a body with Mp2BitWriter,
// loads it into a fresh decoder, calls mp2ReadSideInfo once and then mp2DequantiseGranule, and
// compares the results with values worked out by hand. The order matters because both functions
// draw from the decoder's single bit position, so granules have to be read in sequence. Many
// bodies end in a marker byte: reading it back intact shows that the fields before it took exactly
// their number of bits.
constexpr uint32_t kMarker = 0xA7;  // written after the fields under test

class DequantTest : public ::testing::Test {
protected:
    void SetUp() override { mp2InitDecoder(&decoder_); }

    // Puts the body in place the way the chunk decoder does.
    void load(const Mp2BitWriter& writer) {
        const std::vector<uint8_t> body = writer.bytes();
        // The limit is what remains of the half behind the body offset, so the copy cannot leave
        // the half. A failure here returns from load only; the calling test goes on.
        ASSERT_LE(body.size(), static_cast<size_t>(kMp2BitSpaceHalfBytes - kMp2BodyOffset));
        // Relies on bytePointer being at the start of the body, so the decoder must be freshly
        // initialised.
        std::memcpy(decoder_.bytePointer, body.data(), body.size());
    }
    // Bits consumed since the start of the body: after the 75 allocation bits the pointer has
    // moved 9 bytes and bitIndex is 3, giving 9 * 8 + 3.
    int bitPosition() const {
        return static_cast<int>(decoder_.bytePointer - (decoder_.bitSpace[0] + kMp2BodyOffset)) * 8 +
               decoder_.bitIndex;
    }
    // Reads the marker and so moves the position on by 8 bits; use it once, after the last field.
    void expectMarkerNext() { EXPECT_EQ(readBits24(&decoder_, 8), static_cast<int32_t>(kMarker)); }

    Mp2Decoder decoder_;
    Mp2SideInfo side_{};
    double block_[kMp2RowsPerGranule][kMp2Subbands];
};

TEST_F(DequantTest, AllZeroBodyReadsOnlyTheAllocationAndIsSilent) {
    load(Mp2BitWriter().put(0, 32).put(0, 32).put(0, 32));
    mp2ReadSideInfo(&decoder_, &side_);
    // 4 subbands of 4 bits, 7 of 3 and 19 of 2 make 16 + 21 + 38 = 75. With nothing allocated, no
    // scfsi or scale factors follow.
    EXPECT_EQ(bitPosition(), 75);
    for (int s = 0; s < kMp2CodedSubbands; ++s) EXPECT_EQ(side_.bitAlloc[s], 0) << s;

    for (int g = 0; g < kMp2Granules; ++g) {
        // All-ones bytes are NaN as doubles and compare unequal to 0.0, so a sample left unwritten
        // fails the check.
        std::memset(block_, 0xFF, sizeof(block_));
        mp2DequantiseGranule(&decoder_, side_, g, block_);
        for (const auto& row : block_) {
            for (double sample : row) ASSERT_EQ(sample, 0.0);
        }
    }
    // Unallocated subbands cost no sample bits: twelve granules later the position has not moved.
    EXPECT_EQ(bitPosition(), 75);
}

TEST_F(DequantTest, AllocationFieldsHaveTheirSubbandsWidths) {
    std::map<int, Mp2BitWriter::Subband> subbands;
    std::vector<int> expected(kMp2CodedSubbands);
    for (int s = 0; s < kMp2CodedSubbands; ++s) {
        const int nbal = s < 4 ? 4 : s < 11 ? 3 : 2;
        // Subband 0 gets 15, subband 1 gets 14, subband 4 gets 7 and subband 11 gets 2. A field
        // read with the wrong width would upset its own value or those after it.
        expected[s] = (1 << nbal) - 1 - s % 2;  // all ones, or all ones but the last
        subbands[s] = {expected[s], 2, {s + 1}};
    }
    load(Mp2BitWriter().sideInfo(subbands).put(kMarker, 8));
    mp2ReadSideInfo(&decoder_, &side_);
    for (int s = 0; s < kMp2CodedSubbands; ++s) {
        EXPECT_EQ(side_.bitAlloc[s], expected[s]) << "subband " << s;
        EXPECT_EQ(side_.scaleFactors[s][0], s + 1) << "subband " << s;
    }
    // All 30 subbands are allocated, so 30 * 2 scfsi bits and 30 * 6 scale factor bits follow the
    // allocation.
    EXPECT_EQ(bitPosition(), 75 + 60 + 180);
    expectMarkerNext();
}

// Only the second of two subbands is allocated: the first scfsi and scale
// factors in the stream are its own.
TEST_F(DequantTest, UnallocatedSubbandsSendNoScfsiOrScaleFactors) {
    load(Mp2BitWriter()
             .sideInfo({{1, {3, 1, {3, 6}}}})
             .put(5, 3).put(0, 3).put(7, 3)
             .put(kMarker, 8));
    mp2ReadSideInfo(&decoder_, &side_);
    EXPECT_EQ(side_.bitAlloc[0], 0);
    EXPECT_EQ(side_.bitAlloc[1], 3);
    EXPECT_EQ(side_.scaleFactors[0][0], 3);
    EXPECT_EQ(side_.scaleFactors[0][1], 3);
    EXPECT_EQ(side_.scaleFactors[0][2], 6);

    mp2DequantiseGranule(&decoder_, side_, 0, block_);
    // Scale index 3 means a factor of 1, and a code c of the 7-level class gives (2c - 6) / 7: 5,
    // 0 and 7 become 4/7, -6/7 and 8/7. Code 7 lies above the top level 6 and is still converted,
    // not rejected.
    const double expected[3] = {4.0 / 7.0, -6.0 / 7.0, 8.0 / 7.0};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(block_[r][0], 0.0);
        EXPECT_NEAR(block_[r][1], expected[r], 1e-15);
    }
    expectMarkerNext();
}

// Pairs the scale factors that are in the stream with the three values they must expand to, one
// for each third of the frame.
struct ScfsiCase {
    int scfsi;
    std::vector<int> sent;
    int triple[3];
};

class ScfsiTest : public DequantTest, public ::testing::WithParamInterface<ScfsiCase> {};

// Scale indices 0, 3 and 6 scale by 2, 1 and 1/2: each granule shows which
// one of the triple it used.
TEST_P(ScfsiTest, ExpandsToATripleThatServesFourGranulesEach) {
    const ScfsiCase& c = GetParam();
    Mp2BitWriter writer;
    writer.sideInfo({{0, {3, c.scfsi, c.sent}}});
    for (int g = 0; g < kMp2Granules; ++g) writer.put(7, 3).put(7, 3).put(7, 3);
    load(writer.put(kMarker, 8));

    mp2ReadSideInfo(&decoder_, &side_);
    for (int part = 0; part < 3; ++part) EXPECT_EQ(side_.scaleFactors[0][part], c.triple[part]);
    for (int g = 0; g < kMp2Granules; ++g) {
        mp2DequantiseGranule(&decoder_, side_, g, block_);
        // Granules 0 to 3 use the first value, 4 to 7 the second and 8 to 11 the third. The
        // division by 3 is between integers, which is exact only because the triples hold 0, 3 and
        // 6.
        const double scale = std::pow(2.0, (3 - c.triple[g / 4]) / 3);
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(block_[r][0], 8.0 / 7.0 * scale, 1e-15) << "granule " << g;
        }
    }
    expectMarkerNext();
}

// With two factors sent, scfsi tells which one repeats: 1 repeats the first, {0, 6} to {0, 0, 6},
// and 3 repeats the second, {6, 0} to {6, 0, 0}.
INSTANTIATE_TEST_SUITE_P(Patterns, ScfsiTest,
                         ::testing::Values(ScfsiCase{0, {0, 3, 6}, {0, 3, 6}},
                                           ScfsiCase{1, {0, 6}, {0, 0, 6}},
                                           ScfsiCase{2, {3}, {3, 3, 3}},
                                           ScfsiCase{3, {6, 0}, {6, 0, 0}}));

TEST_F(DequantTest, ScfsiTwoWithScaleFactor63SilencesTheWholeFrame) {
    Mp2BitWriter writer;
    writer.sideInfo({{2, {15, 2, {63}}}});
    // The largest, smallest and middle 14-bit codes. Scale index 63 turns them all into zero, yet
    // their bits still have to be consumed or the marker would not line up.
    for (int g = 0; g < kMp2Granules; ++g) writer.put(0x3FFF, 14).put(0, 14).put(0x1FFF, 14);
    load(writer.put(kMarker, 8));
    mp2ReadSideInfo(&decoder_, &side_);
    for (int g = 0; g < kMp2Granules; ++g) {
        mp2DequantiseGranule(&decoder_, side_, g, block_);
        for (int r = 0; r < 3; ++r) EXPECT_EQ(block_[r][2], 0.0) << "granule " << g;
    }
    expectMarkerNext();
}

struct ClassCase {
    const char* name;
    int subband;
    int allocation;
    int scaleIndex;
    int codeBits;
    std::vector<uint32_t> codes;  // 3 codes, or one grouped codeword
    double samples[3];
};

class QuantClassTest : public DequantTest, public ::testing::WithParamInterface<ClassCase> {};

// Checks entire rows, including the subbands above the coded ones, so a sample written to the
// wrong column fails as well.
TEST_P(QuantClassTest, DequantisesTheSubbandAndReadsExactlyItsCodes) {
    const ClassCase& c = GetParam();
    Mp2BitWriter writer;
    writer.sideInfo({{c.subband, {c.allocation, 2, {c.scaleIndex}}}});
    for (uint32_t code : c.codes) writer.put(code, c.codeBits);
    load(writer.put(kMarker, 8));

    mp2ReadSideInfo(&decoder_, &side_);
    std::memset(block_, 0xFF, sizeof(block_));
    mp2DequantiseGranule(&decoder_, side_, 0, block_);
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < kMp2Subbands; ++s) {
            const double expected = s == c.subband ? c.samples[r] : 0.0;
            // The tolerance is 1e-15 up to a magnitude of 1 and relative above that. A NaN left
            // from the fill fails it too.
            EXPECT_NEAR(block_[r][s], expected, 1e-15 * std::max(1.0, std::fabs(expected)))
                << "row " << r << " subband " << s;
        }
    }
    expectMarkerNext();
}

// Scale index i stands for 2^((3 - i) / 3), so index 4 is 2^(-1/3).
const double kCubeRootHalf = std::pow(2.0, -1.0 / 3.0);

// A grouped codeword holds three levels as digits in base n, the first sample lowest: 80 = 0 + 5 *
// 1 + 25 * 3 gives levels 0, 1, 3 and samples -4/5, -2/5, 2/5. Valid codewords end at n^3 - 1, so
// 26, 124 and 728 are the last good ones. Anything above yields three zeros but still uses up its
// bits.
INSTANTIATE_TEST_SUITE_P(
    Classes, QuantClassTest,
    ::testing::Values(
        ClassCase{"SevenLevels", 0, 3, 3, 3, {5, 0, 7}, {4.0 / 7, -6.0 / 7, 8.0 / 7}},
        ClassCase{"ThreeLevels", 11, 1, 0, 5, {5}, {4.0 / 3, 0.0, -4.0 / 3}},
        ClassCase{"ThreeLevelsLastValid", 11, 1, 0, 5, {26}, {4.0 / 3, 4.0 / 3, 4.0 / 3}},
        ClassCase{"ThreeLevelsInvalid27", 11, 1, 0, 5, {27}, {0, 0, 0}},
        ClassCase{"ThreeLevelsInvalid28", 11, 1, 0, 5, {28}, {0, 0, 0}},
        ClassCase{"ThreeLevelsInvalid29", 11, 1, 0, 5, {29}, {0, 0, 0}},
        ClassCase{"ThreeLevelsInvalid30", 11, 1, 0, 5, {30}, {0, 0, 0}},
        ClassCase{"ThreeLevelsInvalid31", 11, 1, 0, 5, {31}, {0, 0, 0}},
        ClassCase{"FiveLevels", 11, 2, 3, 7, {0 + 5 * 1 + 25 * 3}, {-4.0 / 5, -2.0 / 5, 2.0 / 5}},
        ClassCase{"FiveLevelsLastValid", 29, 2, 3, 7, {124}, {4.0 / 5, 4.0 / 5, 4.0 / 5}},
        ClassCase{"FiveLevelsInvalid", 29, 2, 3, 7, {125}, {0, 0, 0}},
        ClassCase{"NineLevels", 4, 3, 3, 10, {1 + 9 * 4 + 81 * 7}, {-6.0 / 9, 0.0, 6.0 / 9}},
        ClassCase{"NineLevelsLowSubband", 0, 4, 3, 10, {728}, {8.0 / 9, 8.0 / 9, 8.0 / 9}},
        ClassCase{"NineLevelsHighSubband", 29, 3, 3, 10, {0 + 9 * 2 + 81 * 5}, {-8.0 / 9, -4.0 / 9, 2.0 / 9}},
        ClassCase{"NineLevelsInvalid", 20, 3, 3, 10, {729}, {0, 0, 0}},
        ClassCase{"NineLevelsAllOnes", 20, 3, 3, 10, {1023}, {0, 0, 0}},
        ClassCase{"FifteenLevelsAllOnes", 0, 5, 3, 4, {15, 0, 7}, {16.0 / 15, -14.0 / 15, 0.0}},
        ClassCase{"FifteenLevelsSubbandTen", 10, 4, 3, 4, {0, 8, 14}, {-14.0 / 15, 2.0 / 15, 14.0 / 15}},
        ClassCase{"LargestClassSubbandTen", 10, 7, 6, 7, {127, 0, 63}, {64.0 / 127, -63.0 / 127, 0.0}},
        ClassCase{"LargestClass", 0, 15, 3, 14, {0, 8191, 16383},
                  {-16382.0 / 16383, 0.0, 16384.0 / 16383}},
        ClassCase{"ScaleIndexFour", 0, 3, 4, 3, {4, 4, 2}, {2.0 / 7 * kCubeRootHalf, 2.0 / 7 * kCubeRootHalf,
                                                           -2.0 / 7 * kCubeRootHalf}},
        ClassCase{"ScaleIndex62", 0, 3, 62, 3, {7, 7, 7},
                  {8.0 / 7 * std::pow(2.0, -59.0 / 3), 8.0 / 7 * std::pow(2.0, -59.0 / 3),
                   8.0 / 7 * std::pow(2.0, -59.0 / 3)}},
        ClassCase{"ScaleIndex63Grouped", 11, 3, 63, 10, {728}, {0, 0, 0}},
        ClassCase{"ScaleIndex63Ungrouped", 0, 3, 63, 3, {7, 0, 7}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// Levels of the classes that allocations 1, 2, 3, ... select.
struct SubbandClasses {
    int subband;
    // Entry a belongs to allocation a + 1, as allocation 0 means that the subband sends nothing.
    std::vector<int> levels;
};

class AllocationClassTest : public DequantTest, public ::testing::WithParamInterface<SubbandClasses> {};

// At scale 1.0 the lowest, middle and highest level of an n-level class are
// -(n-1)/n, 0 and (n-1)/n; grouped classes carry the three in one codeword.
TEST_P(AllocationClassTest, EveryAllocationSelectsItsClass) {
    const SubbandClasses& c = GetParam();
    for (size_t a = 0; a < c.levels.size(); ++a) {
        const int allocation = static_cast<int>(a) + 1;
        const uint32_t n = static_cast<uint32_t>(c.levels[a]);
        const bool grouped = n == 3 || n == 5 || n == 9;
        Mp2BitWriter writer;
        writer.sideInfo({{c.subband, {allocation, 2, {3}}}});
        if (grouped) {
            // Digits n - 1, 0 and (n - 1) / 2 in base n; the middle one adds nothing to the sum.
            // For n = 5 this is 4 + 25 * 2 = 54 in 7 bits.
            writer.put((n - 1) + n * n * ((n - 1) / 2), n == 3 ? 5 : n == 5 ? 7 : 10);
        } else {
            // Ungrouped classes have one level less than a power of two, so the logarithm is
            // whole: 15 levels need 4 bits and 16383 need 14.
            const int bits = static_cast<int>(std::log2(n + 1));
            writer.put(n - 1, bits).put(0, bits).put((n - 1) / 2, bits);
        }
        // Each allocation needs a new start, because the previous round has moved bytePointer and
        // bitIndex past its own fields.
        mp2InitDecoder(&decoder_);
        load(writer.put(kMarker, 8));
        mp2ReadSideInfo(&decoder_, &side_);
        mp2DequantiseGranule(&decoder_, side_, 0, block_);

        const double top = static_cast<double>(n - 1) / n;
        EXPECT_NEAR(block_[0][c.subband], top, 1e-15) << "allocation " << allocation;
        EXPECT_NEAR(block_[1][c.subband], -top, 1e-15) << "allocation " << allocation;
        EXPECT_EQ(block_[2][c.subband], 0.0) << "allocation " << allocation;
        expectMarkerNext();
    }
}

// The lists have 15, 7 and 3 entries, the non-zero values of a 4, 3 and 2 bit allocation field.
// The same allocation can mean different classes: 3 selects 7 levels here but 9 in the other two
// lists.
const std::vector<int> kLowSubbandLevels = {3,   5,   7,    9,    15,   31,   63,  127,
                                            255, 511, 1023, 2047, 4095, 8191, 16383};
const std::vector<int> kMiddleSubbandLevels = {3, 5, 9, 15, 31, 63, 127};
const std::vector<int> kHighSubbandLevels = {3, 5, 9};

// Takes the first and last subband of each range, 0 and 3, 4 and 10, 11 and 29, where a boundary
// off by one would pick the wrong list.
INSTANTIATE_TEST_SUITE_P(
    Subbands, AllocationClassTest,
    ::testing::Values(SubbandClasses{0, kLowSubbandLevels}, SubbandClasses{3, kLowSubbandLevels},
                      SubbandClasses{4, kMiddleSubbandLevels}, SubbandClasses{10, kMiddleSubbandLevels},
                      SubbandClasses{11, kHighSubbandLevels}, SubbandClasses{29, kHighSubbandLevels}));

TEST_F(DequantTest, ScaleIndexThreeStepsHalveTheSample) {
    // Code 7 of the 7-level class is 8/7, and scale index 0 doubles it.
    const double base = 8.0 / 7.0 * 2.0;
    for (int index = 0; index < 63; index += 3) {
        mp2InitDecoder(&decoder_);
        load(Mp2BitWriter().sideInfo({{0, {3, 2, {index}}}}).put(7, 3).put(7, 3).put(7, 3));
        mp2ReadSideInfo(&decoder_, &side_);
        mp2DequantiseGranule(&decoder_, side_, 0, block_);
        // The index is a multiple of 3, so the integer division is exact: index 6 gives 16/7 *
        // 2^-2 = 4/7.
        const double expected = std::ldexp(base, -index / 3);
        // The tolerance shrinks with the expected value, which has been halved 20 times by index
        // 60; a fixed 1e-15 would be far looser there.
        EXPECT_NEAR(block_[0][0], expected, 1e-15 * expected) << "index " << index;
    }
}

}  // namespace
