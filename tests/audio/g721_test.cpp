#include "audio/g721.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "simd_paths.h"
#include "support/packets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

using Block = std::array<uint8_t, kG721BlockBytes>;
using Samples = std::vector<int16_t>;

Block filledBlock(uint8_t value) {
    Block block;
    block.fill(value);
    return block;
}

// Codes 0, 1, ..., 15 in order, twenty times.
Block rampBlock() {
    Block block;
    for (size_t i = 0; i < block.size(); ++i) {
        const uint8_t low = static_cast<uint8_t>((2 * i) % 16);
        block[i] = static_cast<uint8_t>(low | ((low + 1) << 4));
    }
    return block;
}

// Deterministic noise, so every code and a moving state get exercised.
Block noiseBlock(uint32_t* seed) {
    Block block;
    for (uint8_t& byte : block) {
        *seed = *seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(*seed >> 24);
    }
    return block;
}

std::vector<Block> noiseStream(uint32_t seed, int blockCount) {
    std::vector<Block> stream;
    for (int i = 0; i < blockCount; ++i) {
        stream.push_back(noiseBlock(&seed));
    }
    return stream;
}

Samples decodeBlock(G721Decoder* decoder, const Block& block) {
    Samples samples(kG721BlockSamples);
    EXPECT_EQ(g721DecodeBlock(decoder, block.data(), samples.data()), 0);
    return samples;
}

G721Decoder freshDecoder() {
    G721Decoder decoder{};
    EXPECT_EQ(g721Init(&decoder), 0);
    return decoder;
}

std::array<int16_t, 6> sixOf(const int16_t (&values)[6]) {
    std::array<int16_t, 6> copy;
    std::copy(std::begin(values), std::end(values), copy.begin());
    return copy;
}

// Every field, so a mismatch prints which one moved.
auto fieldsOf(const G721State& s) {
    return std::make_tuple(s.YL, s.YU, s.DMS, s.DML, s.AP, s.A1, s.A2,
                           sixOf(s.B), s.PK1, s.PK2, sixOf(s.DQ),
                           s.SR1, s.SR2, static_cast<int>(s.TD));
}

TEST(G721Init, SetsTheInitialValues) {
    G721Decoder decoder;
    std::memset(&decoder, 0x5A, sizeof decoder);
    EXPECT_EQ(g721Init(&decoder), 0);

    G721State expected{};
    expected.YL = 34816;
    expected.YU = 544;
    for (int16_t& dq : expected.DQ) {
        dq = 32;
    }
    expected.SR1 = 32;
    expected.SR2 = 32;
    EXPECT_EQ(fieldsOf(decoder.state), fieldsOf(expected));
    EXPECT_EQ(decoder.reader.bitsHeld, 0);
    EXPECT_EQ(decoder.reader.accumulator, 0u);
}

TEST(G721Block, RampBlockGivesKnownFirstAndLastSamples) {
    G721Decoder decoder = freshDecoder();
    const Samples samples = decodeBlock(&decoder, rampBlock());

    const Samples first(samples.begin(), samples.begin() + 16);
    EXPECT_EQ(first, (Samples{0, 8, 16, 24, 36, 52, 84, 144, -396, -916, -972, -964, -804,
                              -644, -436, -232}));
    const Samples last(samples.end() - 4, samples.end());
    EXPECT_EQ(last, (Samples{25332, -18280, -18448, -612}));
}

TEST(G721Block, StateRunsOnAcrossBlocksUntilInit) {
    G721Decoder decoder = freshDecoder();
    const Samples firstPass = decodeBlock(&decoder, rampBlock());

    const Samples secondPass = decodeBlock(&decoder, rampBlock());
    const Samples secondStart(secondPass.begin(), secondPass.begin() + 8);
    EXPECT_EQ(secondStart, (Samples{13796, 18116, 16596, 14968, 16364, 22436, -31508, -11072}));

    EXPECT_EQ(g721Init(&decoder), 0);
    EXPECT_EQ(decodeBlock(&decoder, rampBlock()), firstPass);
}

// Codes that reconstruct nothing leave the state at rest, bar AP and
// the sign of the zero differences.
struct SilentCase {
    const char* name;
    uint8_t fill;
    int16_t dqWord;
};

class G721SilentCodes : public testing::TestWithParam<SilentCase> {};

TEST_P(G721SilentCodes, DecodeToZerosAndLeaveStateAtRest) {
    G721Decoder decoder = freshDecoder();
    G721State expected = decoder.state;
    expected.AP = 497;
    for (int16_t& dq : expected.DQ) {
        dq = GetParam().dqWord;
    }

    const Samples samples = decodeBlock(&decoder, filledBlock(GetParam().fill));

    EXPECT_EQ(samples, Samples(kG721BlockSamples, 0));
    EXPECT_EQ(fieldsOf(decoder.state), fieldsOf(expected));
}

INSTANTIATE_TEST_SUITE_P(
    , G721SilentCodes,
    testing::Values(SilentCase{"PositiveZeroCode0", 0x00, 32},
                    SilentCase{"NegativeZeroCode15", 0xFF, -992}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

TEST(G721Block, LargestCodeDrivesStateToItsLimits) {
    G721Decoder decoder = freshDecoder();
    for (int i = 0; i < 12; ++i) {
        decodeBlock(&decoder, filledBlock(0x77));
    }
    EXPECT_EQ(decoder.state.YU, 5120);
    EXPECT_EQ(decoder.state.YL, 327617);
    EXPECT_EQ(decoder.state.A2, -12288);
    EXPECT_EQ(decoder.state.A1, 27648);
    EXPECT_EQ(decoder.state.TD, 1);
    EXPECT_EQ(decoder.state.AP, 497);
}

TEST(G721Block, DecodesEveryCodeLowNibbleFirst) {
    uint32_t seed = 7;
    const Block block = noiseBlock(&seed);
    G721Decoder blockDecoder = freshDecoder();
    G721Decoder codeDecoder = freshDecoder();

    const Samples samples = decodeBlock(&blockDecoder, block);

    Samples expected;
    for (int k = 0; k < kG721BlockSamples; ++k) {
        const uint8_t code = static_cast<uint8_t>((block[k / 2] >> (4 * (k % 2))) & 15);
        expected.push_back(g721DecodeCode(&codeDecoder.state, code));
    }
    EXPECT_EQ(samples, expected);
    EXPECT_EQ(fieldsOf(blockDecoder.state), fieldsOf(codeDecoder.state));
    EXPECT_EQ(blockDecoder.reader.nextByte, kG721BlockBytes);
    EXPECT_EQ(blockDecoder.reader.bitsHeld, 0);
    EXPECT_EQ(blockDecoder.reader.accumulator, 0u);
}

TEST(G721Reader, HandsOutNibblesInOrderThenReportsExhaustion) {
    G721BitReader reader{};
    for (int i = 0; i < kG721BlockBytes; ++i) {
        reader.block[i] = static_cast<uint8_t>(i * 37 + 11);
    }

    for (int k = 0; k < kG721BlockSamples; ++k) {
        SCOPED_TRACE(k);
        uint8_t code = 0xAA;
        const int32_t expectedResult = k % 2 == 0 ? 1 : 0;
        EXPECT_EQ(g721ReadCode(&reader, &code), expectedResult);
        EXPECT_EQ(code, (reader.block[k / 2] >> (4 * (k % 2))) & 15);
        EXPECT_EQ(reader.nextByte, k / 2 + 1);
    }

    uint8_t code = 0xAA;
    EXPECT_EQ(g721ReadCode(&reader, &code), -1);
    EXPECT_EQ(code, 0xAA);
    EXPECT_EQ(reader.nextByte, kG721BlockBytes);
    EXPECT_EQ(reader.bitsHeld, 0);
    EXPECT_EQ(reader.accumulator, 0u);
}

// States set up by hand to push a 16-bit quantity past its range.
struct WrapCase {
    const char* name;
    void (*prepare)(G721State*);
    uint8_t code;
    int16_t expectedSample;
    int16_t expectedSr1;  // float word of the reconstructed signal
    int16_t expectedPk1;  // sign of DQ + SEZ
};

// AP = 256 makes YU the scale factor; YU = 4956 gives codes 7 and 8 the
// magnitude 8192. With zero coefficients the estimate is 0.
void largeStep(G721State* state) {
    state->AP = 256;
    state->YU = 4956;
}

// As largeStep, plus SR1 = the float word of -4096, which makes FMULT
// with the zero A1 give -1: SR = -1 - 8192.
void largeStepBelowZero(G721State* state) {
    largeStep(state);
    state->SR1 = -160;
}

// Six products of 31488 (largest B, largest DQ word 959) sum to 188928,
// whose low 16 bits are -7680.
void saturatedZeroPredictor(G721State* state) {
    for (int k = 0; k < 6; ++k) {
        state->B[k] = 32764;
        state->DQ[k] = 959;
    }
}

class G721WrapAround : public testing::TestWithParam<WrapCase> {};

TEST_P(G721WrapAround, CutsToLow16Bits) {
    G721Decoder decoder = freshDecoder();
    GetParam().prepare(&decoder.state);

    EXPECT_EQ(g721DecodeCode(&decoder.state, GetParam().code), GetParam().expectedSample);
    EXPECT_EQ(decoder.state.SR1, GetParam().expectedSr1);
    EXPECT_EQ(decoder.state.PK1, GetParam().expectedPk1);
}

INSTANTIATE_TEST_SUITE_P(
    , G721WrapAround,
    testing::Values(
        // The sample is the low 16 bits of SR * 4.
        WrapCase{"OutputSr8192", largeStep, 7, -32768, 928, 0},
        WrapCase{"OutputSrMinus8192", largeStep, 8, -32768, 928 - 1024, 1},
        WrapCase{"OutputSrMinus8193", largeStepBelowZero, 8, 32764, 928 - 1024, 1},
        // SEZ and SE are cut before halving: SR = SE = SEZ = -3840.
        WrapCase{"ZeroPredictorSum", saturatedZeroPredictor, 0, -15360, 828 - 1024, 1}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

// SUBTC, FILTC: which way AP moves after one code.
struct SpeedCase {
    const char* name;
    int32_t yl;
    int16_t yu, ap, dms, dml, a2;
    uint8_t td;
    uint8_t code;
    int16_t expectedAp;
};

class G721SpeedControl : public testing::TestWithParam<SpeedCase> {};

TEST_P(G721SpeedControl, MovesAdaptationSpeed) {
    const SpeedCase& c = GetParam();
    G721Decoder decoder = freshDecoder();
    decoder.state.YL = c.yl;
    decoder.state.YU = c.yu;
    decoder.state.AP = c.ap;
    decoder.state.DMS = c.dms;
    decoder.state.DML = c.dml;
    decoder.state.A2 = c.a2;
    decoder.state.TD = c.td;

    g721DecodeCode(&decoder.state, c.code);

    EXPECT_EQ(decoder.state.AP, c.expectedAp);
}

// Code 3 keeps DMS = 512, DML = 2048 steady; YL = 128000 with YU = 2000
// gives a scale factor of 2000.
INSTANTIATE_TEST_SUITE_P(
    , G721SpeedControl,
    testing::Values(
        SpeedCase{"SmallScaleFactorSpeedsUp", 34816, 544, 0, 512, 2048, 0, 0, 3, 32},
        SpeedCase{"SteadyAveragesSlowDown", 128000, 2000, 128, 512, 2048, 0, 0, 3, 120},
        SpeedCase{"DriftingAveragesSpeedUp", 128000, 2000, 128, 0, 2048, 0, 0, 3, 152},
        SpeedCase{"ToneSpeedsUp", 128000, 2000, 128, 512, 2048, -12288, 0, 3, 152},
        // A step far above the slow scale factor while a tone is held.
        SpeedCase{"TransitionResetsTo256", 34816, 3000, 256, 512, 2048, 0, 1, 7, 256}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

struct FmultCase {
    int32_t an;
    int16_t srn;
    int32_t expected;
};

class G721Fmult : public testing::TestWithParam<FmultCase> {};

TEST_P(G721Fmult, MultipliesCoefficientByFloatWord) {
    EXPECT_EQ(g721Fmult(GetParam().an, GetParam().srn), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    , G721Fmult,
    testing::Values(
        // A zero coefficient still yields up to 8; -8192 has magnitude 0.
        FmultCase{0, 1023, 8}, FmultCase{-8192, 1023, -8},
        // Largest exponents: the product is cut to 15 bits.
        FmultCase{8191, 1023, 30208}, FmultCase{-8191, 1023, -30208},
        // 702 is the float word of 1000, -322 that of -1000.
        FmultCase{100, 702, 49}, FmultCase{-100, 702, -49}, FmultCase{100, -322, -49},
        FmultCase{-100, -322, 49},
        // Small magnitude: the mantissa is shifted up.
        FmultCase{5, 1023, 80}));

// Each decoder owns its predictor: interleaving two streams, or setting
// up another decoder, must not leak into either.
TEST(G721Decoders, InterleavedStreamsDecodeAsOnTheirOwn) {
    constexpr int kBlocks = 6;
    const std::vector<Block> streamA = noiseStream(1, kBlocks);
    const std::vector<Block> streamB = noiseStream(2, kBlocks);

    auto decodeAlone = [](const std::vector<Block>& stream) {
        G721Decoder decoder = freshDecoder();
        std::vector<Samples> out;
        for (const Block& block : stream) {
            out.push_back(decodeBlock(&decoder, block));
        }
        return out;
    };
    const std::vector<Samples> aloneA = decodeAlone(streamA);
    const std::vector<Samples> aloneB = decodeAlone(streamB);
    ASSERT_NE(aloneA, aloneB);

    G721Decoder decoderA = freshDecoder();
    G721Decoder decoderB = freshDecoder();
    for (int i = 0; i < kBlocks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decodeBlock(&decoderA, streamA[i]), aloneA[i]);
        if (i == kBlocks / 2) {
            G721Decoder another = freshDecoder();
            decodeBlock(&another, streamB[0]);
        }
        EXPECT_EQ(decodeBlock(&decoderB, streamB[i]), aloneB[i]);
    }
}

// Every kernel the CPU can run, against the plain one and the stored
// checksums: the vector kernels must give the same samples and state.
class G721Paths : public SimdPathTest {
protected:
    static Samples decodeAt(SimdLevel level, G721Decoder* decoder, const uint8_t* block) {
        Samples samples(kG721BlockSamples);
        EXPECT_EQ(g721DecodeBlockAt(level, decoder, block, samples.data()), 0);
        return samples;
    }
};

TEST_P(G721Paths, FixturesMatchTheirChecksums) {
    struct Case {
        const char* fixture;
        uint64_t fnv1a;
    };
    for (const Case& c : {Case{"audio/g721_sine440.g726", 0x7b84c6df18b7a8a1}, Case{"audio/g721_loud.g726", 0x1bc26b3d284efa3b}}) {
        const Bytes stream = readFixture(c.fixture);
        G721Decoder decoder = freshDecoder();
        Samples pcm;
        for (size_t offset = 0; offset + kG721BlockBytes <= stream.size(); offset += kG721BlockBytes) {
            const Samples part = decodeAt(GetParam(), &decoder, stream.data() + offset);
            pcm.insert(pcm.end(), part.begin(), part.end());
        }
        EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2), c.fnv1a) << c.fixture;
    }
}

// Random states across the whole range of every predictor field reach
// FMULT inputs a real stream rarely does: largest coefficients, -8192,
// zero mantissas, the largest exponents of both operands.
TEST_P(G721Paths, RandomStatesGiveThePlainKernelsSamplesAndState) {
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> any16(-32768, 32767);
    std::uniform_int_distribution<int> floatWord(-1024, 1023);
    std::uniform_int_distribution<int> bit(0, 1);
    for (int trial = 0; trial < 3000; ++trial) {
        G721Decoder plain = freshDecoder();
        G721State& state = plain.state;
        state.YL = std::uniform_int_distribution<int>(34816, 327679)(random);
        state.YU = static_cast<int16_t>(std::uniform_int_distribution<int>(544, 5120)(random));
        state.DMS = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 4095)(random));
        state.DML = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 16383)(random));
        state.AP = static_cast<int16_t>(std::uniform_int_distribution<int>(0, 511)(random));
        state.A1 = static_cast<int16_t>(any16(random));
        state.A2 = static_cast<int16_t>(any16(random));
        for (int16_t& b : state.B) b = static_cast<int16_t>(any16(random));
        for (int16_t& dq : state.DQ) dq = static_cast<int16_t>(floatWord(random));
        state.SR1 = static_cast<int16_t>(floatWord(random));
        state.SR2 = static_cast<int16_t>(floatWord(random));
        state.PK1 = static_cast<int16_t>(bit(random));
        state.PK2 = static_cast<int16_t>(bit(random));
        state.TD = static_cast<uint8_t>(bit(random));
        G721Decoder vector = plain;
        uint32_t seed = static_cast<uint32_t>(trial);
        const Block block = noiseBlock(&seed);

        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(decodeAt(GetParam(), &vector, block.data()), decodeAt(SimdLevel::kPlain, &plain, block.data()));
        ASSERT_EQ(fieldsOf(vector.state), fieldsOf(plain.state));
    }
}

INSTANTIATE_SIMD_PATHS(G721Paths);

// FMULT over every coefficient a predictor can hold and every float word,
// against the recommendation's steps written out with their branches.
TEST(G721FmultDomain, MatchesTheBranchingFormEverywhere) {
    auto reference = [](int32_t an, int32_t srn) {
        const int32_t anMagnitude = an > 0 ? an : (-an) & 0x1FFF;
        int32_t anExponent = 0;
        while (anExponent < 15 && (1 << anExponent) <= anMagnitude) ++anExponent;
        const int32_t anMantissa =
            anMagnitude == 0 ? 32 : (anExponent >= 6 ? anMagnitude >> (anExponent - 6) : anMagnitude << (6 - anExponent));
        const int32_t exponent = anExponent + ((srn >> 6) & 15) - 19;
        const int32_t mantissa = (anMantissa * (srn & 63) + 48) >> 4;
        const int32_t product = exponent >= 0 ? (mantissa << exponent) & 0x7FFF : mantissa >> -exponent;
        return (an < 0) != (srn < 0) ? -product : product;
    };
    for (int32_t an = -8192; an <= 8191; ++an) {
        for (int32_t srn = -1024; srn <= 1023; srn += (an % 7 == 0 ? 1 : 37)) {
            ASSERT_EQ(g721Fmult(an, static_cast<int16_t>(srn)), reference(an, srn)) << an << " x " << srn;
        }
    }
}

}  // namespace
