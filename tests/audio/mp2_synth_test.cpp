// Layer II polyphase synthesis: transform, window, history ring, rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "audio/mp2_decoder.h"
#include "audio/mp2_dequant.h"
#include "audio/mp2_synth.h"
#include "audio/mp2_math_tables.h"
#include "audio/mp2_synth_window.h"
#include "simd_paths.h"
#include "support/packets.h"

namespace {

// Checks the synthesis from its parts upward: rounding, the stored half window, the rows expanded
// from it, the 32-point transform, and then whole rows run through a decoder. Expected values come
// from formulas written out here, with standardWindow supplying the window, so a mistake in the
// library's tables cannot hide in the expectation. The history ring survives from one synthesis
// call to the next, so results depend on the order in which rows are fed. The SynthesisPaths suite
// then holds the kernel levels to the plain results bit for bit.
constexpr double kPi = 3.141592653589793;

// The standard's window D[0..511], unfolded from the half the library keeps.
double standardWindow(int i) {
    // Blocks of 64 alternate in sign, and indices above 256 mirror back into the stored half. For
    // i = 480 the block is 7, so the value is -kMp2WindowBase[32] = 0.000442505; i = 256 lies in
    // block 4 and keeps its sign.
    const bool flipped = (i / 64) % 2 == 1;
    if (i <= 256) return flipped ? -kMp2WindowBase[i] : kMp2WindowBase[i];
    return flipped ? -kMp2WindowBase[512 - i] : kMp2WindowBase[512 - i];
}

int16_t sampleAt(const std::vector<uint8_t>& pcm, size_t index) {
    // The index counts samples, not bytes, and the low byte comes first. Bytes 0x00 0x80 combine
    // to 0x8000, which the cast turns into -32768.
    return static_cast<int16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8));
}

struct RoundCase {
    double sum;
    int16_t sample;
};

class RoundSampleTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundSampleTest, RoundsHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(mp2RoundSample(GetParam().sum), GetParam().sample) << GetParam().sum;
}

// 0.49999999999999994 is the largest double below one half; adding 0.5 to it gives exactly 1.0 in
// double arithmetic. The expected 1 therefore pins rounding by adding a half and truncating, where
// std::round would return 0.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundSampleTest,
    ::testing::Values(RoundCase{0.5, 1}, RoundCase{-0.5, -1}, RoundCase{2.5, 3}, RoundCase{-2.5, -3},
                      RoundCase{0.49999999999999994, 1}, RoundCase{32766.5, 32767},
                      RoundCase{32767.2, 32767}, RoundCase{32767.5, 32767},
                      RoundCase{40000.0, 32767}, RoundCase{-32767.6, -32768},
                      RoundCase{-32768.2, -32768}, RoundCase{0.0, 0}, RoundCase{1.4999, 1},
                      RoundCase{-1.4999, -1}, RoundCase{-1e300, -32768}));

struct WindowBaseRow {
    int n;
    double value;
};

class WindowBaseTest : public ::testing::TestWithParam<WindowBaseRow> {};

TEST_P(WindowBaseTest, HoldsTheStandardsValueWithFoldedSign) {
    // Exact equality is intended: the table must hold the same double that the decimal literal
    // here produces, so a tolerance would only hide a mistyped digit.
    EXPECT_EQ(kMp2WindowBase[GetParam().n], GetParam().value) << "n = " << GetParam().n;
}

INSTANTIATE_TEST_SUITE_P(
    TellingRows, WindowBaseTest,
    ::testing::Values(WindowBaseRow{0, 0.0}, WindowBaseRow{1, -0.000015259},
                      WindowBaseRow{32, -0.000442505}, WindowBaseRow{64, -0.003250122},
                      WindowBaseRow{86, 0.000030518}, WindowBaseRow{96, 0.007003784},
                      WindowBaseRow{128, 0.031082153}, WindowBaseRow{144, -0.000686646},
                      WindowBaseRow{160, -0.078628540}, WindowBaseRow{192, -0.100311279},
                      WindowBaseRow{196, -0.057617187}, WindowBaseRow{224, 0.572036743},
                      WindowBaseRow{255, 1.144287109}, WindowBaseRow{256, 1.144989014}));

TEST(SynthesisTablesTest, WindowRowsHoldTheirCoefficientsTwiceWithScaleAndSign) {
    const double* window = mp2SynthesisTables().window;
    for (int row = 0; row <= 16; ++row) {
        for (int c = 0; c < 16; ++c) {
            // A row takes 32 doubles: 16 coefficients and then the same 16 again, so any 16
            // neighbours starting at column 0 to 16 contain the full set in rotated order. Column
            // c of a row holds window value 32 * c + row, at most 32 * 15 + 16 = 496.
            const int position = 32 * row + c;
            EXPECT_EQ(window[position], window[position + 16]) << "row " << row << " column " << c;
            EXPECT_EQ(window[position], -32767.0 * standardWindow(32 * c + row))
                << "row " << row << " column " << c;
        }
    }
    // Spot checks that do not go through standardWindow. Entry 8 is row 0, column 8, so D[256],
    // which keeps its sign and comes out negative after the factor -32767. Entry 7 is D[224] in
    // the odd block 3, where the two sign changes cancel and leave a positive value.
    EXPECT_EQ(window[8], -32767 * 1.144989014);
    EXPECT_EQ(window[7], 32767 * 0.572036743);
    EXPECT_EQ(window[32 * 16 + 7], 32767 * 0.976852417);
}

// The committed factors are the platform's cosine to the last bit or so;
// the exact bits are checked by regenerating the header.
TEST(SynthesisTablesTest, CosineFactorsAreHalfSecants) {
    for (int stage = 0; stage < kMp2CosStages; ++stage) {
        // The number of factors halves from stage to stage: 16, 8, 4, 2, 1. The last stage has the
        // single angle pi / 4, whose half secant is 1 / sqrt(2), as checked after the loop.
        for (int k = 0; k < (16 >> stage); ++k) {
            const double angle = (2 * k + 1) * 3.141592653589793 / (64 >> stage);
            const double expected = 1.0 / (2.0 * std::cos(angle));
            // The tolerance is relative, because the factors grow from about 0.5 to more than 10
            // as the angle nears pi / 2. The angles stay below pi / 2, so expected is positive and
            // so is the tolerance.
            EXPECT_NEAR(kMp2CosFactors[stage][k], expected, 2e-16 * expected) << stage << " " << k;
        }
    }
    EXPECT_NEAR(kMp2CosFactors[0][15], 10.19001, 1e-5);
    EXPECT_EQ(kMp2CosFactors[4][0], 1.0 / std::sqrt(2.0));
}

// The transform must be the plain DCT-II whatever the input.
TEST(Dct32Test, MatchesTheDirectCosineSum) {
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Unit impulses at both ends first, then random rows.
    for (int trial = 0; trial < 20; ++trial) {
        double row[32] = {};
        if (trial < 2) {
            // Trial 0 sets element 0 and trial 1 sets element 31. An impulse exposes one column of
            // the transform, so a misplaced factor shows up undiluted.
            row[trial * 31] = 1.0;
        } else {
            for (double& s : row) s = uniform(random);
        }
        // The 32 coefficients come back in two halves that share number 16: first runs downward
        // from 16 to 0 and second runs upward from 16 to 31. That makes 17 and 16 entries.
        double first[17];
        double second[16];
        mp2Dct32(first, second, row);

        auto direct = [&](int m) {
            double x = 0.0;
            for (int k = 0; k < 32; ++k) x += row[k] * std::cos(m * (2 * k + 1) * kPi / 64);
            return x;
        };
        for (int r = 0; r <= 16; ++r) EXPECT_NEAR(first[r], direct(16 - r), 1e-12) << "first " << r;
        for (int r = 0; r < 16; ++r) EXPECT_NEAR(second[r], direct(16 + r), 1e-12) << "second " << r;
        double plainSum = 0.0;
        for (double s : row) plainSum += s;
        EXPECT_NEAR(first[16], plainSum, 1e-12);
        // Both entries are coefficient 16, and they must be the same double, not merely close.
        EXPECT_EQ(first[0], second[0]);
    }
}

class SynthesisTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with a freshly
    // initialised ring and history.
    void SetUp() override { mp2InitDecoder(&decoder_); }

    // Synthesises the rows in order; all samples, row after row.
    std::vector<uint8_t> synthesise(const std::vector<std::vector<double>>& rows) {
        // A row yields 32 samples of two bytes. The 0xCD filling makes bytes that synthesis
        // skipped show up as wrong samples instead of passing for silence.
        std::vector<uint8_t> pcm(rows.size() * 64, 0xCD);
        int32_t bytes = 0;
        // bytes is both the write position and the running total, so successive rows land one
        // after another. The decoder is not reset here: a second call to synthesise continues from
        // the history the first one left.
        for (const auto& row : rows) mp2SynthesiseMono(&decoder_, row.data(), pcm.data(), &bytes);
        EXPECT_EQ(bytes, static_cast<int32_t>(pcm.size()));
        return pcm;
    }

    static std::vector<double> subbandZeroRow(double value) {
        std::vector<double> row(32, 0.0);
        row[0] = value;
        return row;
    }

    // Columns of a bank that hold anything other than 0.0.
    std::vector<int> writtenColumns(int bank) const {
        std::vector<int> columns;
        for (int c = 0; c < 16; ++c) {
            for (int r = 0; r <= 16; ++r) {
                // A column counts as written only if one of its 17 rows is nonzero, so callers
                // must feed rows whose transform does not vanish.
                if (mp2HistoryValue(decoder_, bank, r, c) != 0.0) {
                    columns.push_back(c);
                    break;
                }
            }
        }
        return columns;
    }

    Mp2Decoder decoder_;
};

TEST_F(SynthesisTest, ZeroRowOnAFreshDecoderGivesSilence) {
    const std::vector<uint8_t> pcm = synthesise({std::vector<double>(32, 0.0)});
    EXPECT_EQ(pcm, std::vector<uint8_t>(64, 0));
}

TEST_F(SynthesisTest, ImpulseResponseIsTheScaledWindowedCosine) {
    // One impulse followed by 19 silent rows gives 640 samples: 512 of response and 128 that must
    // be silent again.
    std::vector<std::vector<double>> rows(20, std::vector<double>(32, 0.0));
    rows[0][0] = 1.0;
    const std::vector<uint8_t> pcm = synthesise(rows);

    for (int n = 0; n < 512; ++n) {
        // With only subband 0 set, the matrixing reduces to one cosine that repeats its index
        // every 64 samples. Sample 256 is 32767 * 1.144989014 * cos(pi / 4), which rounds to the
        // 26529 checked below.
        const double expected = 32767 * standardWindow(n) * std::cos((16 + (n % 64)) * kPi / 64);
        EXPECT_EQ(sampleAt(pcm, n), mp2RoundSample(expected)) << "sample " << n;
    }
    EXPECT_EQ(sampleAt(pcm, 256), 26529);
    // Window and cosine are both negative here, so their product is positive, and it is large
    // enough to reach the top of the 16-bit range.
    for (int n = 242; n <= 249; ++n) EXPECT_EQ(sampleAt(pcm, n), 32767) << "sample " << n;
    // From the 17th row on, the ring has overwritten the impulse, so not even a rounding residue
    // may remain.
    for (size_t n = 512; n < pcm.size() / 2; ++n) EXPECT_EQ(sampleAt(pcm, n), 0) << "sample " << n;
}

TEST_F(SynthesisTest, ConstantInputSettlesOnceTheHistoryIsFull) {
    const std::vector<std::vector<double>> rows(72, subbandZeroRow(0.5));
    const std::vector<uint8_t> pcm = synthesise(rows);
    // Output row 15 is the first one computed from sixteen rows of input; earlier rows still mix
    // in the zeros from initialisation. Unit gain would give 0.5 * 32767 = 16383.5, which rounds
    // to 16384, and one unit more is accepted.
    for (size_t n = 15 * 32; n < pcm.size() / 2; ++n) {
        const int16_t sample = sampleAt(pcm, n);
        EXPECT_TRUE(sample == 16384 || sample == 16385) << "sample " << n << " is " << sample;
    }
}

TEST_F(SynthesisTest, FirstRowsWriteTheirColumnsAndTheRingMovesDown) {
    synthesise({subbandZeroRow(1.0)});
    EXPECT_EQ(decoder_.synthesisRingIndex, 0);
    EXPECT_EQ(writtenColumns(0), std::vector<int>{0});
    EXPECT_EQ(writtenColumns(1), std::vector<int>{1});
    // Odd columns take 16 rows; row 16 stays 0.0.
    EXPECT_EQ(mp2HistoryValue(decoder_, 1, 16, 1), 0.0);
    EXPECT_NE(mp2HistoryValue(decoder_, 0, 16, 0), 0.0);

    // The second row continues on the same decoder. The ring steps from 0 down to 15, bank 0 gains
    // column 15 and bank 1 gains column 0, while the columns of the first row stay in place.
    synthesise({subbandZeroRow(1.0)});
    EXPECT_EQ(decoder_.synthesisRingIndex, 15);
    EXPECT_EQ(writtenColumns(0), (std::vector<int>{0, 15}));
    EXPECT_EQ(writtenColumns(1), (std::vector<int>{0, 1}));
    EXPECT_EQ(mp2HistoryValue(decoder_, 0, 16, 15), 0.0);
}

TEST_F(SynthesisTest, RingPositionAfterEachRowOfAFrame) {
    const std::vector<double> row = subbandZeroRow(0.25);
    int32_t bytes = 0;
    std::vector<uint8_t> pcm(64 * 36);
    for (int n = 1; n <= 36; ++n) {
        mp2SynthesiseMono(&decoder_, row.data(), pcm.data(), &bytes);
        // The % operator keeps the sign of its left operand, hence the added 16. For n = 3, -2
        // becomes 14; for n = 36, -35 % 16 is -3 and becomes 13. As 36 is no multiple of 16, the
        // position has to carry over between frames.
        EXPECT_EQ(decoder_.synthesisRingIndex, ((1 - n) % 16 + 16) % 16) << "after row " << n;
    }
    EXPECT_EQ(decoder_.synthesisRingIndex, 13);
}

TEST_F(SynthesisTest, LeavesTheRowAndTheBytesAroundItsOutputAlone) {
    std::vector<double> row = subbandZeroRow(0.75);
    row[5] = -0.125;
    const std::vector<double> original = row;
    std::vector<uint8_t> pcm(64 * 3, 0xAB);
    // Starting at 64 puts the output in the middle third of the buffer, so writes before or after
    // it would disturb the 0xAB bytes.
    int32_t bytes = 64;
    mp2SynthesiseMono(&decoder_, row.data(), pcm.data(), &bytes);
    EXPECT_EQ(bytes, 128);
    EXPECT_EQ(row, original);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pcm[i], 0xAB) << i;
    for (int i = 128; i < 192; ++i) EXPECT_EQ(pcm[i], 0xAB) << i;
}

// Every kernel level the CPU can run gives the plain kernels' samples and
// history: on the fixture stream (its stored checksum), on random rows, and
// in the rounding of edge-case sums.
class SynthesisPaths : public SimdPathTest {};

TEST_P(SynthesisPaths, FixtureRowsGiveTheStreamsChecksum) {
    const Bytes stream = readFixture("audio/mp2_16k.mp2");
    auto decoder = std::make_unique<Mp2Decoder>();
    mp2InitDecoder(decoder.get());
    std::vector<uint8_t> pcm(stream.size() / kLayer2FrameBytes * kLayer2PcmBytes);
    int32_t bytes = 0;
    for (size_t offset = 0; offset + kLayer2FrameBytes <= stream.size(); offset += kLayer2FrameBytes) {
        // The read position is set by hand for each frame, with the header left out of the copy.
        // Side information and granules then consume bits from that shared position, so they must
        // be read in this order. The decoder itself is initialised once, because the synthesis
        // history spans frames.
        decoder->bytePointer = decoder->bitSpace[0] + kMp2BodyOffset;
        decoder->bitIndex = 0;
        std::memcpy(decoder->bytePointer, stream.data() + offset + kMp2HeaderBytes, kMp2BodyBytes);
        Mp2SideInfo side{};
        mp2ReadSideInfo(decoder.get(), &side);
        double granule[kMp2RowsPerGranule][kMp2Subbands];
        for (int32_t g = 0; g < kMp2Granules; ++g) {
            mp2DequantiseGranule(decoder.get(), side, g, granule);
            for (const double* row : granule) mp2SynthesiseMonoAt(GetParam(), decoder.get(), row, pcm.data(), &bytes);
        }
    }
    ASSERT_EQ(bytes, static_cast<int32_t>(pcm.size()));
    // The packet-level Layer II test expects the same checksum, so the kernels are tied to the
    // full decoding path as well as to each other.
    EXPECT_EQ(fnv1a64(pcm.data(), pcm.size()), 0x8E63F0894C1CB482ull);
}

TEST_P(SynthesisPaths, RandomRowsGiveThePlainSamplesAndHistory) {
    std::mt19937 random(20261223);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 9);
    auto plain = std::make_unique<Mp2Decoder>();
    auto vector = std::make_unique<Mp2Decoder>();
    mp2InitDecoder(plain.get());
    mp2InitDecoder(vector.get());
    for (int n = 0; n < 2000; ++n) {
        // Mostly the dequantiser's range; some rows loud enough to saturate,
        // some silent, some with single subbands.
        const int rowKind = kind(random);
        std::vector<double> row(kMp2Subbands, 0.0);
        for (double& value : row) {
            // Kinds 0 to 5 stay within 1.0, 6 and 7 reach 4.0, and 8 and 9 start out silent; kind
            // 9 then gets one subband, chosen by the row number.
            value = rowKind < 6 ? unit(random) : rowKind < 8 ? 4.0 * unit(random) : 0.0;
        }
        if (rowKind == 9) row[n % kMp2Subbands] = unit(random);
        std::vector<uint8_t> expected(64), actual(64);
        int32_t expectedBytes = 0, actualBytes = 0;
        mp2SynthesiseMonoAt(SimdLevel::kPlain, plain.get(), row.data(), expected.data(), &expectedBytes);
        mp2SynthesiseMonoAt(GetParam(), vector.get(), row.data(), actual.data(), &actualBytes);
        ASSERT_EQ(actual, expected) << "row " << n;
        ASSERT_EQ(actualBytes, expectedBytes);
        ASSERT_EQ(vector->synthesisRingIndex, plain->synthesisRingIndex);
        // memcmp is stricter than comparing doubles, since it tells -0.0 from 0.0. The first
        // difference ends the test, because later rows would inherit it through the history.
        ASSERT_EQ(std::memcmp(vector->synthesisHistory, plain->synthesisHistory, sizeof plain->synthesisHistory), 0)
            << "row " << n;
    }
}

TEST_P(SynthesisPaths, RoundingMatchesRoundSample) {
    // The sums outside the 32-bit range catch a kernel that converts to integer before clamping:
    // the x86 conversion yields the most negative integer for such input, so 1e300 would come out
    // as -32768 instead of 32767.
    std::vector<double> sums = {0.5,      -0.5,     2.5,      -2.5,      0.49999999999999994, -0.49999999999999994,
                                32766.5,  32767.0,  32767.2,  32767.5,   40000.0,             -32767.6,
                                -32768.0, -32768.2, -32768.5, 0.0,       -0.0,                1.4999,
                                -1.4999,  -1e300,   1e300,    2147483648.0, -2147483649.0,    1e-310};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> whole(-40000, 40000);
    std::uniform_real_distribution<double> any(-40000.0, 40000.0);
    while (sums.size() % kMp2Subbands != 0 || sums.size() < 4096) {
        // Even positions get exact ties such as 12.5, odd ones arbitrary values. The range of
        // 40000 either way passes both 16-bit limits, so clamping is exercised too.
        sums.push_back(sums.size() % 2 == 0 ? whole(random) + 0.5 : any(random));
    }
    for (size_t start = 0; start < sums.size(); start += kMp2Subbands) {
        uint8_t samples[2 * kMp2Subbands];
        mp2RoundRowAt(GetParam(), sums.data() + start, samples);
        for (int i = 0; i < kMp2Subbands; ++i) {
            const int16_t sample = static_cast<int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
            ASSERT_EQ(sample, mp2RoundSample(sums[start + i])) << sums[start + i];
        }
    }
}

INSTANTIATE_SIMD_PATHS(SynthesisPaths);

}  // namespace
