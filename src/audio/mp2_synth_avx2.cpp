// The butterflies and the windowing sums of a synthesis row four lanes at a
// time; compiled with AVX2, called only where the CPU has it. Each output is
// computed by the same operations in the same order as in the plain kernels:
// multiplies and adds stay separate, each lane adds its 16 products left to
// right.
#include "audio/mp2_synth_avx2.h"

#include <immintrin.h>

#include "audio/mp2_math_tables.h"

namespace {

constexpr int32_t kGroups = kMp2HistoryLanes / 4;

// mp2RoundSample on four sums: saturating first, then adding +-0.5 and
// truncating, gives the same value for every sum.
__m128i roundSamples(__m256d sums) {
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(sums, _mm256_set1_pd(-32768.0)), _mm256_set1_pd(32767.0));
    const __m256d positive = _mm256_cmp_pd(clamped, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5), positive);
    return _mm256_cvttpd_epi32(_mm256_add_pd(clamped, half));
}

template <int32_t kStage>
[[gnu::always_inline]] inline void butterflyStage(const double* in, double* out) {
    constexpr int32_t n = 32 >> kStage;
    const double* factors = kMp2CosFactors[kStage];
#pragma GCC unroll 4
    for (int32_t start = 0; start < 32; start += n) {
        const bool evenBlock = (start / n) % 2 == 0;
#pragma GCC unroll 4
        for (int32_t k = 0; k < n / 2; k += 4) {
            const __m256d x = _mm256_loadu_pd(in + start + k);
            const __m256d y = _mm256_permute4x64_pd(_mm256_loadu_pd(in + start + n - 4 - k), 0x1B);
            _mm256_storeu_pd(out + start + k, _mm256_add_pd(x, y));
            const __m256d difference = evenBlock ? _mm256_sub_pd(x, y) : _mm256_sub_pd(y, x);
            const __m256d product = _mm256_mul_pd(difference, _mm256_loadu_pd(factors + k));
            _mm256_storeu_pd(out + start + n - 4 - k, _mm256_permute4x64_pd(product, 0x1B));
        }
    }
}

}  // namespace

void mp2ButterfliesAvx2(const double* row, double* t) {
    double stages[2][32];
    butterflyStage<0>(row, stages[0]);
    butterflyStage<1>(stages[0], stages[1]);
    butterflyStage<2>(stages[1], stages[0]);
    // Stages 3 and 4 within one vector of four: a, b, c, d is a block of
    // stage 3 (x0, x1, y1, y0), then two blocks of stage 4.
    const __m256d stage3Factors = _mm256_setr_pd(0.0, 0.0, kMp2CosFactors[3][1], kMp2CosFactors[3][0]);
    const __m256d stage4Factor = _mm256_set1_pd(kMp2CosFactors[4][0]);
#pragma GCC unroll 8
    for (int32_t block = 0; block < 8; ++block) {
        const __m256d v = _mm256_loadu_pd(stages[0] + 4 * block);
        const __m256d reversed = _mm256_permute4x64_pd(v, 0x1B);  // d, c, b, a
        // Lanes 0, 1: a + d, b + c. Lanes 2, 3: b - c, a - d for an even
        // block, c - b, d - a for an odd one, times f1, f0.
        const __m256d sum = _mm256_add_pd(v, reversed);
        const __m256d difference = block % 2 == 0 ? _mm256_sub_pd(reversed, v) : _mm256_sub_pd(v, reversed);
        const __m256d w = _mm256_blend_pd(sum, _mm256_mul_pd(difference, stage3Factors), 0xC);
        // w = a, b, c, d: even block a + b, (a - b) f; odd block c + d, (d - c) f.
        const __m256d swapped = _mm256_permute_pd(w, 0x5);  // b, a, d, c
        const __m256d pairSum = _mm256_add_pd(w, swapped);
        const __m256d pairDifference = _mm256_blend_pd(_mm256_sub_pd(swapped, w), _mm256_sub_pd(w, swapped), 0x8);
        _mm256_storeu_pd(t + 4 * block,
                         _mm256_blend_pd(pairSum, _mm256_mul_pd(pairDifference, stage4Factor), 0xA));
    }
}

void mp2WindowRowAvx2(const double (*history)[kMp2HistoryLanes], const double (*laneWindow)[kMp2HistoryLanes],
                      int32_t phase, uint8_t* destination) {
    // Lanes 0..15 read window column (k - phase) mod 16, lanes 16..31 column
    // 15 - that; the first product starts each sum.
    __m256d sums[kGroups];
    const double* low = laneWindow[(-phase) & 15];
    const double* high = laneWindow[15 - ((-phase) & 15)];
#pragma GCC unroll 8
    for (int32_t g = 0; g < kGroups; ++g) {
        const double* coefficients = g < kGroups / 2 ? low : high;
        sums[g] = _mm256_mul_pd(_mm256_loadu_pd(coefficients + 4 * g), _mm256_loadu_pd(history[0] + 4 * g));
    }
    for (int32_t k = 1; k < kMp2HistoryColumns; ++k) {
        low = laneWindow[(k - phase) & 15];
        high = laneWindow[15 - ((k - phase) & 15)];
#pragma GCC unroll 8
        for (int32_t g = 0; g < kGroups; ++g) {
            const double* coefficients = g < kGroups / 2 ? low : high;
            const __m256d term = _mm256_mul_pd(_mm256_loadu_pd(coefficients + 4 * g), _mm256_loadu_pd(history[k] + 4 * g));
            sums[g] = _mm256_add_pd(sums[g], term);
        }
    }
    for (int32_t g = 0; g < kGroups; g += 2) {
        const __m128i samples = _mm_packs_epi32(roundSamples(sums[g]), roundSamples(sums[g + 1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 8 * g), samples);
    }
}

void mp2RoundRowAvx2(const double* sums, uint8_t* destination) {
    for (int32_t g = 0; g < kGroups; g += 2) {
        const __m128i samples =
            _mm_packs_epi32(roundSamples(_mm256_loadu_pd(sums + 4 * g)), roundSamples(_mm256_loadu_pd(sums + 4 * g + 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 8 * g), samples);
    }
}
