#include "g721.h"

#include "audio/g721_kernel.h"

#if TARNEL_X86
#include "audio/g721_avx2.h"
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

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

#ifdef __SSE2__
// 2^exponent as floats, from exponents within the normal range.
__m128 powersOfTwo(__m128i exponents) {
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(exponents, _mm_set1_epi32(127)), 23));
}

// Four FMULTs side by side, as multiplyByFloatWord computes each. SSE2 has
// no per-lane shifts, so the shifts are multiplications by powers of two in
// single precision, exact for these magnitudes (below 2^24), then truncated.
__m128i multiplyByFloatWordsSse2(__m128i an, __m128i srn) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i positive = _mm_cmpgt_epi32(an, zero);
    const __m128i negated = _mm_and_si128(_mm_sub_epi32(zero, an), _mm_set1_epi32(0x1FFF));
    const __m128i magnitude = _mm_or_si128(_mm_and_si128(positive, an), _mm_andnot_si128(positive, negated));
    // Bit length from the exponent of 2 * magnitude + 1.
    const __m128 odd = _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(magnitude, magnitude), _mm_set1_epi32(1)));
    const __m128i exponent = _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(odd), 23), _mm_set1_epi32(127));
    // (magnitude << 6) >> exponent
    const __m128i normalised = _mm_cvttps_epi32(
        _mm_mul_ps(_mm_cvtepi32_ps(magnitude), powersOfTwo(_mm_sub_epi32(_mm_set1_epi32(6), exponent))));
    const __m128i mantissa =
        _mm_or_si128(normalised, _mm_and_si128(_mm_cmpeq_epi32(magnitude, zero), _mm_set1_epi32(32)));
    const __m128i srnExponent = _mm_and_si128(_mm_srai_epi32(srn, 6), _mm_set1_epi32(15));
    const __m128i srnMantissa = _mm_and_si128(srn, _mm_set1_epi32(63));
    // Both factors are below 64, so 16-bit multiplies give the products.
    const __m128i productMantissa =
        _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi16(mantissa, srnMantissa), _mm_set1_epi32(48)), 4);
    const __m128i productExponent = _mm_sub_epi32(_mm_add_epi32(exponent, srnExponent), _mm_set1_epi32(19));
    const __m128i product = _mm_and_si128(
        _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(productMantissa), powersOfTwo(productExponent))),
        _mm_set1_epi32(0x7FFF));
    const __m128i negative = _mm_srai_epi32(_mm_xor_si128(an, srn), 31);
    return _mm_sub_epi32(_mm_xor_si128(product, negative), negative);
}

// Sign-extended int16 lanes 0..3 and 4..7 of a vector of eight.
__m128i lowWords(__m128i words) { return _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16); }
__m128i highWords(__m128i words) { return _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16); }

// The eight FMULTs of a sample in two vectors: B1..B6, A1, A2 against
// DQ1..DQ6, SR1, SR2, laid out as in predictAvx2.
Predictions predictSse2(const G721State& state) {
    const __m128i coefficients = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state.A1)), _MM_SHUFFLE(0, 3, 2, 1));
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.DQ));
    const __m128i low = multiplyByFloatWordsSse2(_mm_srai_epi32(lowWords(coefficients), 2), lowWords(words));
    const __m128i high = multiplyByFloatWordsSse2(_mm_srai_epi32(highWords(coefficients), 2), highWords(words));
    int32_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), high);
    return {lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5], lanes[6] + lanes[7]};
}
#endif

}  // namespace

int32_t g721Fmult(int32_t an, int16_t srn) { return multiplyByFloatWord(an, srn); }

int16_t g721DecodeCode(G721State* state, uint8_t code) { return decodeCodeWith<predictPlain>(state, code); }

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

int32_t g721DecodeBlockAt(SimdLevel level, G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
#if TARNEL_X86
    if (level >= SimdLevel::kAvx2) {
        g721DecodeBlockAvx2(decoder, block, samples);
        return 0;
    }
#endif
#ifdef __SSE2__
    if (level >= SimdLevel::kSse2) {
        decodeBlockWith<predictSse2>(decoder, block, samples);
        return 0;
    }
#endif
    (void)level;
    decodeBlockWith<predictPlain>(decoder, block, samples);
    return 0;
}

int32_t g721DecodeBlock(G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
    return g721DecodeBlockAt(simdLevelAvailable(), decoder, block, samples);
}
