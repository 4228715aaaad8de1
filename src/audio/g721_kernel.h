// The G.721 decoding step, shared by the translation units that compile it
// for different instruction sets: each includes it and gets its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/g721.h"
#include "audio/g721_tables.h"

namespace {

constexpr int32_t kCodeBits = 4;
constexpr int32_t kCodeMask = (1 << kCodeBits) - 1;
constexpr int32_t kSignBit = 0x8000;

constexpr int32_t kYuMin = 544;
constexpr int32_t kYuMax = 5120;
constexpr int32_t kA2Limit = 12288;
constexpr int32_t kA1Bound = 15360;
constexpr int32_t kToneThreshold = -11776;
constexpr int32_t kApFast = 256;

// Low 16 bits as two's complement, spelled out so no narrowing conversion
// is left to the compiler.
inline int16_t toInt16(int32_t value) {
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(value) & 0xFFFFu);
    return static_cast<int16_t>(low >= 0x8000 ? low - 0x10000 : low);
}

inline int32_t clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Bit length of 0 <= value < 2^30, without a branch for zero.
inline int32_t bitLength(int32_t value) {
    return 31 - __builtin_clz(static_cast<uint32_t>(2 * value + 1));
}

// The 11-bit float word of a magnitude (0..32768): exponent is the number
// of powers 1, 2, ..., 16384 not above it; zero keeps mantissa 32.
inline int16_t floatWord(int32_t magnitude, bool negative) {
    const int32_t length = bitLength(magnitude);
    const int32_t exponent = length < 15 ? length : 15;
    const int32_t mantissa = ((magnitude << 6) >> exponent) | (magnitude == 0 ? 32 : 0);
    const int32_t word = (exponent << 6) + mantissa;
    return toInt16(negative ? word - 1024 : word);
}

// MIX: blends the locked and unlocked scale factors by AP. A negative
// difference rounds its product up, a positive one down.
inline int16_t scaleFactor(const G721State& state) {
    const int32_t y0 = state.YL >> 6;
    const int32_t difference = state.YU - y0;
    const int32_t speed = state.AP >> 2;
    const int32_t roundUp = (difference >> 31) & 63;
    const int16_t mixed = toInt16(y0 + ((difference * speed + roundUp) >> 6));
    return state.AP >= kApFast ? state.YU : mixed;
}

// ADDA, ANTILOG: magnitude of the quantised difference, 0..16320.
inline int32_t differenceMagnitude(int32_t code, int32_t y) {
    const int32_t dql = toInt16(kG721Dqln[code] + (y >> 2));
    const int32_t dex = (dql >> 7) & 15;
    const int32_t dqt = 128 + (dql & 127);
    const int32_t magnitude = (dqt << 7) >> (14 - dex);
    return dql < 0 ? 0 : magnitude;
}

// FMULT, inlined into its eight uses per sample.
[[gnu::always_inline]] inline int32_t multiplyByFloatWord(int32_t an, int16_t srn) {
    // Branch-free: the signs of coefficients and float words are noise to a
    // branch predictor. |an| < 8192, so every shift below stays in range.
    const int32_t anMagnitude = an > 0 ? an : (-an) & 0x1FFF;
    const int32_t anExponent = bitLength(anMagnitude);
    // Normalised to 32..63; zero keeps the mantissa 32.
    const int32_t anMantissa = ((anMagnitude << 6) >> anExponent) | (anMagnitude == 0 ? 32 : 0);
    const int32_t productExponent = anExponent + ((srn >> 6) & 15) - 19;  // -19..9
    const uint32_t productMantissa = static_cast<uint32_t>(anMantissa * (srn & 63) + 48) >> 4;
    // Scaled up by 2^19 first, so one right shift covers both directions.
    const int32_t rightShift = 19 - productExponent < 31 ? 19 - productExponent : 31;
    const auto product = static_cast<int32_t>(((productMantissa << 19) >> rightShift) & 0x7FFF);
    const int32_t negative = (an ^ srn) >> 31;  // all ones when the signs differ
    return (product ^ negative) - negative;
}

// The adaptation after one code; the order matters, as later steps read
// fields that earlier ones have already moved on.
inline void updateState(G721State* state, int32_t code, int32_t y, int32_t dq, int32_t sr,
                        int32_t dqsez) {
    const int32_t pk0 = dqsez < 0 ? 1 : 0;
    const int32_t magnitude = dq & 0x7FFF;
    const bool dqNegative = (dq & kSignBit) != 0;

    // TRANS
    const int32_t ylInt = state->YL >> 15;
    const int32_t ylFrac = (state->YL >> 10) & 31;
    const int32_t threshold = (32 + ylFrac) << ylInt;
    const int32_t dqThreshold = (threshold + (threshold >> 1)) >> 1;
    const bool transition = state->TD == 1 && magnitude > dqThreshold;

    // FUNCTW, FILTD, LIMB
    const int32_t w = kG721Wi[code] * 32;
    state->YU = toInt16(clamp(toInt16(y + ((w - y) >> 5)), kYuMin, kYuMax));
    // FILTE
    state->YL = state->YL + state->YU + ((-state->YL) >> 6);

    bool tone = false;
    if (transition) {
        state->A1 = 0;
        state->A2 = 0;
        for (int16_t& b : state->B) {
            b = 0;
        }
    } else {
        // The choices below depend on the signal: written as selects, not
        // branches, since noisy input mispredicts them.
        const bool adapt = dqsez != 0;
        const bool pks1 = (pk0 ^ state->PK1) != 0;
        // UPA2, LIMC
        const int32_t a2Leak = state->A2 - (state->A2 >> 7);
        const int32_t fa1 = pks1 ? state->A1 : -state->A1;
        const int32_t fa1Term = fa1 < -8191 ? -256 : (fa1 > 8191 ? 255 : fa1 >> 5);
        const int32_t pk2Term = pk0 != state->PK2 ? -128 : 128;
        const int32_t a2Adapted = clamp(a2Leak + fa1Term + pk2Term, -kA2Limit, kA2Limit);
        const int32_t a2p = adapt ? a2Adapted : a2Leak;
        state->A2 = toInt16(a2p);
        // UPA1, LIMD
        const int32_t a1Step = pks1 ? -192 : 192;
        const int32_t a1 = state->A1 - (state->A1 >> 8) + (adapt ? a1Step : 0);
        const int32_t a1Bound = kA1Bound - a2p;
        state->A1 = toInt16(clamp(a1, -a1Bound, a1Bound));
        // UPB: compares with the delay line before it shifts
        const int32_t bStep = magnitude != 0 ? 128 : 0;
        for (int32_t k = 0; k < 6; ++k) {
            const bool sameSign = dqNegative == (state->DQ[k] < 0);
            state->B[k] = toInt16(state->B[k] - (state->B[k] >> 8) + (sameSign ? bStep : -bStep));
        }
        tone = a2p < kToneThreshold;
    }

    // FLOATA, FLOATB
    for (int32_t k = 5; k > 0; --k) {
        state->DQ[k] = state->DQ[k - 1];
    }
    state->DQ[0] = floatWord(magnitude, dqNegative);
    state->SR2 = state->SR1;
    state->SR1 = floatWord(sr < 0 ? -sr : sr, sr < 0);

    state->PK2 = state->PK1;
    state->PK1 = toInt16(pk0);
    // TONE
    state->TD = tone ? 1 : 0;

    // FUNCTF, FILTA, FILTB
    const int32_t f = kG721Fi[code];
    state->DMS = toInt16(state->DMS + ((f - state->DMS) >> 5));
    state->DML = toInt16(state->DML + ((4 * f - state->DML) >> 7));

    // SUBTC, FILTC
    const int32_t averageGap = 4 * state->DMS - state->DML;
    const int32_t gapMagnitude = averageGap < 0 ? -averageGap : averageGap;
    const bool fast = (y < 1536) | (state->TD == 1) | (gapMagnitude >= (state->DML >> 3));
    const int32_t apMoved = state->AP + (fast ? (512 - state->AP) >> 4 : (-state->AP) >> 4);
    state->AP = toInt16(transition ? kApFast : apMoved);
}

// ACCUM's two partial sums: zero section (B1..B6 with DQ1..DQ6) and pole
// section (A1, A2 with SR1, SR2). Integer sums, so any order gives them.
struct Predictions {
    int32_t sezi;
    int32_t sepi;
};

// The vector predictors load A1, A2, B1..B6 and DQ1..DQ6, SR1, SR2 as two
// runs of eight int16.
static_assert(offsetof(G721State, A2) == offsetof(G721State, A1) + 2 &&
              offsetof(G721State, B) == offsetof(G721State, A1) + 4 &&
              offsetof(G721State, SR1) == offsetof(G721State, DQ) + 12 &&
              offsetof(G721State, SR2) == offsetof(G721State, DQ) + 14);

[[gnu::always_inline]] inline Predictions predictPlain(const G721State& state) {
    int32_t sezi = 0;
    for (int32_t k = 0; k < 6; ++k) sezi += multiplyByFloatWord(state.B[k] >> 2, state.DQ[k]);
    const int32_t sepi =
        multiplyByFloatWord(state.A1 >> 2, state.SR1) + multiplyByFloatWord(state.A2 >> 2, state.SR2);
    return {sezi, sepi};
}

template <Predictions (*predict)(const G721State&)>
[[gnu::always_inline]] inline int16_t decodeCodeWith(G721State* state, uint8_t code) {
    const int32_t i = code & kCodeMask;

    // FMULT, ACCUM
    const Predictions predictions = predict(*state);
    const int32_t sez = toInt16(predictions.sezi) >> 1;
    const int32_t se = toInt16(predictions.sezi + predictions.sepi) >> 1;

    const int32_t y = scaleFactor(*state);
    const int32_t magnitude = differenceMagnitude(i, y);
    const bool negative = (i & 8) != 0;
    // Sign-magnitude: code 15 gives the negative zero 0x8000.
    const int32_t dq = magnitude | (negative ? kSignBit : 0);

    // ADDB, ADDC
    const int32_t sr = toInt16(se + (negative ? -magnitude : magnitude));
    const int32_t dqsez = toInt16(sr - se + sez);

    updateState(state, i, y, dq, sr, dqsez);
    // Wraps rather than saturates for SR outside -8192..8191.
    return toInt16(sr * 4);
}

// The reader is empty between blocks: its 320 codes are the bytes' low then
// high nibbles, taken here without the reader's bookkeeping.
template <Predictions (*predict)(const G721State&)>
[[gnu::always_inline]] inline void decodeBlockWith(G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
    std::memcpy(decoder->reader.block, block, kG721BlockBytes);
    for (int32_t n = 0; n < kG721BlockBytes; ++n) {
        const uint8_t byte = decoder->reader.block[n];
        samples[2 * n] = decodeCodeWith<predict>(&decoder->state, static_cast<uint8_t>(byte & kCodeMask));
        samples[2 * n + 1] = decodeCodeWith<predict>(&decoder->state, static_cast<uint8_t>(byte >> kCodeBits));
    }
    decoder->reader.nextByte = kG721BlockBytes;
}

}  // namespace
