// The G.721 block decoder with the eight FMULTs of a sample side by side;
// compiled with AVX2, called only where the CPU has it.
#include "audio/g721_avx2.h"

#include <immintrin.h>

#include "audio/g721_kernel.h"

namespace {

// The eight FMULTs side by side, as multiplyByFloatWord computes each.
[[gnu::always_inline]] inline Predictions predictAvx2(const G721State& state) {
    // Lanes: B1..B6, A1, A2 against DQ1..DQ6, SR1, SR2.
    const __m128i coefficients16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state.A1));
    const __m128i words16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.DQ));
    const __m256i an = _mm256_srai_epi32(
        _mm256_permutevar8x32_epi32(_mm256_cvtepi16_epi32(coefficients16), _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1)),
        2);
    const __m256i srn = _mm256_cvtepi16_epi32(words16);

    const __m256i negated = _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), an), _mm256_set1_epi32(0x1FFF));
    const __m256i magnitude = _mm256_blendv_epi8(negated, an, _mm256_cmpgt_epi32(an, _mm256_setzero_si256()));
    // Bit length from the exponent of 2 * magnitude + 1, exact below 2^24.
    const __m256 odd = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(magnitude, magnitude), _mm256_set1_epi32(1)));
    const __m256i exponent = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(odd), 23), _mm256_set1_epi32(127));
    const __m256i zero = _mm256_cmpeq_epi32(magnitude, _mm256_setzero_si256());
    const __m256i mantissa = _mm256_or_si256(_mm256_srlv_epi32(_mm256_slli_epi32(magnitude, 6), exponent),
                                             _mm256_and_si256(zero, _mm256_set1_epi32(32)));
    const __m256i srnExponent = _mm256_and_si256(_mm256_srai_epi32(srn, 6), _mm256_set1_epi32(15));
    const __m256i srnMantissa = _mm256_and_si256(srn, _mm256_set1_epi32(63));
    const __m256i productExponent = _mm256_add_epi32(exponent, srnExponent);  // + 19 against the plain form
    const __m256i productMantissa = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(mantissa, srnMantissa), _mm256_set1_epi32(48)), 4);
    // Shift counts of 32 and more give 0, as the plain form's do.
    const __m256i product = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_slli_epi32(productMantissa, 19),
                          _mm256_sub_epi32(_mm256_set1_epi32(38), productExponent)),
        _mm256_set1_epi32(0x7FFF));
    const __m256i negative = _mm256_srai_epi32(_mm256_xor_si256(an, srn), 31);
    const __m256i signedProduct = _mm256_sub_epi32(_mm256_xor_si256(product, negative), negative);

    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), signedProduct);
    return {lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5], lanes[6] + lanes[7]};
}

}  // namespace

void g721DecodeBlockAvx2(G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
    decodeBlockWith<predictAvx2>(decoder, block, samples);
}
