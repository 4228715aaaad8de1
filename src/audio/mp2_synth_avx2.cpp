// The windowing sums of a synthesis row four lanes at a time; compiled with
// AVX2, called only where the CPU has it. Each lane adds its 16 products
// left to right, multiplying and adding separately as the plain kernel does.
#include <immintrin.h>

#include "audio/mp2_synth.h"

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

}  // namespace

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
