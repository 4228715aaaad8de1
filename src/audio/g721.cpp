#include "g721.h"

#include <cstring>

#include "g721_tables.h"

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

constexpr G721State kInitialState = {
    34816,                         // YL
    544, 0, 0, 0,                  // YU, DMS, DML, AP
    0, 0,                          // A1, A2
    {0, 0, 0, 0, 0, 0},            // B1..B6
    0, 0,                          // PK1, PK2
    {32, 32, 32, 32, 32, 32},      // DQ1..DQ6: float-format zeros
    32, 32,                        // SR1, SR2
    0,                             // TD
};

// Low 16 bits as two's complement, spelled out so no narrowing conversion
// is left to the compiler.
int16_t toInt16(int32_t value) {
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(value) & 0xFFFFu);
    return static_cast<int16_t>(low >= 0x8000 ? low - 0x10000 : low);
}

int32_t clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Number of the powers 1, 2, ..., 16384 that are <= value: the bit length
// of value, at most 15, and 0 for value <= 0.
int32_t exponentOf(int32_t value) {
    if (value <= 0) return 0;
    const int32_t bitLength = 32 - __builtin_clz(static_cast<uint32_t>(value));
    return bitLength < 15 ? bitLength : 15;
}

// The 11-bit float word of a magnitude (0..32768); zero keeps mantissa 32.
int16_t floatWord(int32_t magnitude, bool negative) {
    int32_t word = 32;
    if (magnitude != 0) {
        const int32_t exponent = exponentOf(magnitude);
        word = (exponent << 6) + ((magnitude << 6) >> exponent);
    }
    return toInt16(negative ? word - 1024 : word);
}

// MIX: blends the locked and unlocked scale factors by AP.
int16_t scaleFactor(const G721State& state) {
    if (state.AP >= kApFast) {
        return state.YU;
    }
    const int32_t y0 = state.YL >> 6;
    const int32_t difference = state.YU - y0;
    const int32_t speed = state.AP >> 2;
    if (difference > 0) {
        return toInt16(y0 + ((difference * speed) >> 6));
    }
    if (difference < 0) {
        return toInt16(y0 + ((difference * speed + 63) >> 6));
    }
    return toInt16(y0);
}

// ADDA, ANTILOG: magnitude of the quantised difference, 0..16320.
int32_t differenceMagnitude(int32_t code, int32_t y) {
    const int32_t dql = toInt16(kG721Dqln[code] + (y >> 2));
    if (dql < 0) {
        return 0;
    }
    const int32_t dex = (dql >> 7) & 15;
    const int32_t dqt = 128 + (dql & 127);
    return (dqt << 7) >> (14 - dex);
}

// The adaptation after one code; the order matters, as later steps read
// fields that earlier ones have already moved on.
void updateState(G721State* state, int32_t code, int32_t y, int32_t dq, int32_t sr,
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
        const int32_t pks1 = pk0 ^ state->PK1;
        // UPA2, LIMC
        int32_t a2p = state->A2 - (state->A2 >> 7);
        if (dqsez != 0) {
            const int32_t fa1 = pks1 == 1 ? state->A1 : -state->A1;
            a2p += fa1 < -8191 ? -256 : (fa1 > 8191 ? 255 : fa1 >> 5);
            a2p += pk0 != state->PK2 ? -128 : 128;
            a2p = clamp(a2p, -kA2Limit, kA2Limit);
        }
        state->A2 = toInt16(a2p);
        // UPA1, LIMD
        int32_t a1 = state->A1 - (state->A1 >> 8);
        if (dqsez != 0) {
            a1 += pks1 == 0 ? 192 : -192;
        }
        const int32_t a1Bound = kA1Bound - a2p;
        state->A1 = toInt16(clamp(a1, -a1Bound, a1Bound));
        // UPB: compares with the delay line before it shifts
        for (int32_t k = 0; k < 6; ++k) {
            int32_t b = state->B[k] - (state->B[k] >> 8);
            if (magnitude != 0) {
                b += dqNegative == (state->DQ[k] < 0) ? 128 : -128;
            }
            state->B[k] = toInt16(b);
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
    if (transition) {
        state->AP = kApFast;
    } else {
        const int32_t averageGap = 4 * state->DMS - state->DML;
        const bool fast = y < 1536 || state->TD == 1 ||
                          (averageGap < 0 ? -averageGap : averageGap) >= (state->DML >> 3);
        state->AP = toInt16(state->AP + (fast ? (512 - state->AP) >> 4 : (-state->AP) >> 4));
    }
}

}  // namespace

int32_t g721Fmult(int32_t an, int16_t srn) {
    const int32_t anMagnitude = an > 0 ? an : (-an) & 0x1FFF;
    const int32_t anExponent = exponentOf(anMagnitude) - 6;
    int32_t anMantissa = 32;
    if (anMagnitude != 0) {
        anMantissa = anExponent >= 0 ? anMagnitude >> anExponent : anMagnitude << -anExponent;
    }
    const int32_t productExponent = anExponent + ((srn >> 6) & 15) - 13;
    const int32_t productMantissa = (anMantissa * (srn & 63) + 48) >> 4;
    const int32_t product = productExponent >= 0
                                ? (productMantissa << productExponent) & 0x7FFF
                                : productMantissa >> -productExponent;
    return (an < 0) != (srn < 0) ? -product : product;
}

int16_t g721DecodeCode(G721State* state, uint8_t code) {
    const int32_t i = code & kCodeMask;

    // FMULT, ACCUM
    int32_t sezi = 0;
    for (int32_t k = 0; k < 6; ++k) {
        sezi += g721Fmult(state->B[k] >> 2, state->DQ[k]);
    }
    const int32_t sez = toInt16(sezi) >> 1;
    const int32_t sepi = g721Fmult(state->A1 >> 2, state->SR1) + g721Fmult(state->A2 >> 2, state->SR2);
    const int32_t se = toInt16(sezi + sepi) >> 1;

    const int32_t y = scaleFactor(*state);
    const int32_t magnitude = differenceMagnitude(i, y);
    const bool negative = (i & 8) != 0;
    // Sign-magnitude: code 15 gives the negative zero 0x8000.
    const int32_t dq = negative ? (magnitude | kSignBit) : magnitude;

    // ADDB, ADDC
    const int32_t sr = toInt16(negative ? se - magnitude : se + magnitude);
    const int32_t dqsez = toInt16(sr - se + sez);

    updateState(state, i, y, dq, sr, dqsez);
    // Wraps rather than saturates for SR outside -8192..8191.
    return toInt16(sr * 4);
}

int32_t g721ReadCode(G721BitReader* reader, uint8_t* code) {
    if (reader->bitsHeld < kCodeBits) {
        if (reader->nextByte >= kG721BlockBytes) {
            return -1;
        }
        reader->accumulator |= static_cast<uint32_t>(reader->block[reader->nextByte]) << reader->bitsHeld;
        ++reader->nextByte;
        reader->bitsHeld += 8;
    }
    *code = static_cast<uint8_t>(reader->accumulator & kCodeMask);
    reader->accumulator >>= kCodeBits;
    reader->bitsHeld -= kCodeBits;
    return reader->bitsHeld > 0 ? 1 : 0;
}

int32_t g721Init(G721Decoder* decoder) {
    decoder->state = kInitialState;
    decoder->reader = G721BitReader{};
    return 0;
}

int32_t g721DecodeBlock(G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
    std::memcpy(decoder->reader.block, block, kG721BlockBytes);
    decoder->reader.nextByte = 0;
    // The reader is empty between blocks, so this yields exactly 320 codes.
    int32_t sampleCount = 0;
    uint8_t code = 0;
    while (g721ReadCode(&decoder->reader, &code) >= 0) {
        samples[sampleCount++] = g721DecodeCode(&decoder->state, code);
    }
    return 0;
}
