// The transform and the windowing sums of a synthesis row four lanes at a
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

__m256d reverse(__m256d v) { return _mm256_permute4x64_pd(v, 0x1B); }

// One butterfly stage of blocks of at least eight, on the row held in eight
// vectors of four. A vector holds its four elements ascending or, where
// descending[] says so, descending: a pair of vectors whose orientations
// differ meets lane by lane with no shuffle, and the product is left in the
// orientation it comes out in. So each pair needs at most one reversal.
template <int32_t kStage>
[[gnu::always_inline]] inline void butterflyStage(__m256d* v, bool* descending) {
    constexpr int32_t n = 32 >> kStage;
    constexpr int32_t vectorsPerBlock = n / 4;
    const double* factors = kMp2CosFactors[kStage];
#pragma GCC unroll 4
    for (int32_t start = 0; start < 8; start += vectorsPerBlock) {
        const bool evenBlock = (start / vectorsPerBlock) % 2 == 0;
#pragma GCC unroll 4
        for (int32_t k = 0; k < vectorsPerBlock / 2; ++k) {
            const int32_t low = start + k;
            const int32_t high = start + vectorsPerBlock - 1 - k;
            const double* f = factors + 4 * k;
            const __m256d x = v[low];
            const __m256d y = descending[high] == descending[low] ? reverse(v[high]) : v[high];
            const __m256d factor =
                descending[low] ? _mm256_setr_pd(f[3], f[2], f[1], f[0]) : _mm256_loadu_pd(f);
            const __m256d difference = evenBlock ? _mm256_sub_pd(x, y) : _mm256_sub_pd(y, x);
            v[low] = _mm256_add_pd(x, y);
            v[high] = _mm256_mul_pd(difference, factor);
            descending[high] = !descending[low];
        }
    }
}

// Stages 3 and 4 on four vectors holding elements 0..3 of four blocks of
// stage 3 (lanes are blocks), all even or all odd: no shuffles needed.
[[gnu::always_inline]] inline void lastStages(__m256d* e, bool evenBlocks) {
    const __m256d f0 = _mm256_set1_pd(kMp2CosFactors[3][0]);
    const __m256d f1 = _mm256_set1_pd(kMp2CosFactors[3][1]);
    const __m256d g = _mm256_set1_pd(kMp2CosFactors[4][0]);
    const __m256d sum0 = _mm256_add_pd(e[0], e[3]);
    const __m256d sum1 = _mm256_add_pd(e[1], e[2]);
    const __m256d product3 = _mm256_mul_pd(evenBlocks ? _mm256_sub_pd(e[0], e[3]) : _mm256_sub_pd(e[3], e[0]), f0);
    const __m256d product2 = _mm256_mul_pd(evenBlocks ? _mm256_sub_pd(e[1], e[2]) : _mm256_sub_pd(e[2], e[1]), f1);
    // Elements 0, 1 form an even block of the last stage, 2, 3 an odd one.
    e[0] = _mm256_add_pd(sum0, sum1);
    e[1] = _mm256_mul_pd(_mm256_sub_pd(sum0, sum1), g);
    e[2] = _mm256_add_pd(product2, product3);
    e[3] = _mm256_mul_pd(_mm256_sub_pd(product3, product2), g);
}

// Rows of a 4 x 4 block of vectors become its columns.
[[gnu::always_inline]] inline void transpose(__m256d a, __m256d b, __m256d c, __m256d d, __m256d* out) {
    const __m256d abLow = _mm256_unpacklo_pd(a, b);
    const __m256d abHigh = _mm256_unpackhi_pd(a, b);
    const __m256d cdLow = _mm256_unpacklo_pd(c, d);
    const __m256d cdHigh = _mm256_unpackhi_pd(c, d);
    out[0] = _mm256_permute2f128_pd(abLow, cdLow, 0x20);
    out[1] = _mm256_permute2f128_pd(abHigh, cdHigh, 0x20);
    out[2] = _mm256_permute2f128_pd(abLow, cdLow, 0x31);
    out[3] = _mm256_permute2f128_pd(abHigh, cdHigh, 0x31);
}

// Elements 2 and 3 of y (y2 + y3) and element 3 of y plus element 2 of next
// (y3 + next2), for two such pairs: (a, b) in the low half, (c, d) in the high.
[[gnu::always_inline]] inline __m256d pairSums(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d acHigh = _mm256_permute2f128_pd(a, c, 0x31);  // a2 a3 c2 c3
    const __m256d bdHigh = _mm256_permute2f128_pd(b, d, 0x31);  // b2 b3 d2 d3
    return _mm256_add_pd(_mm256_unpackhi_pd(acHigh, acHigh), _mm256_unpacklo_pd(acHigh, bdHigh));
}

// Sixteen values ascending (four vectors) into lanes 16..31 of a column as
// head, then values 15 down to 1.
[[gnu::always_inline]] inline void storeMirroredHalf(double* column, const __m256d* ascending, __m256d head) {
    __m256d rotated[4];  // element 0, 3, 2, 1
#pragma GCC unroll 4
    for (int32_t m = 0; m < 4; ++m) rotated[m] = _mm256_permute4x64_pd(ascending[m], 0x6C);
    _mm256_storeu_pd(column + 16, _mm256_blend_pd(rotated[3], head, 0x1));
    _mm256_storeu_pd(column + 20, _mm256_blend_pd(rotated[2], rotated[3], 0x1));
    _mm256_storeu_pd(column + 24, _mm256_blend_pd(rotated[1], rotated[2], 0x1));
    _mm256_storeu_pd(column + 28, _mm256_blend_pd(rotated[0], rotated[1], 0x1));
}

// Even elements e and odd elements o of eight ascending values, interleaved.
[[gnu::always_inline]] inline void interleave(__m256d e, __m256d o, __m256d* out) {
    const __m256d low = _mm256_unpacklo_pd(e, o);
    const __m256d high = _mm256_unpackhi_pd(e, o);
    out[0] = _mm256_permute2f128_pd(low, high, 0x20);
    out[1] = _mm256_permute2f128_pd(low, high, 0x31);
}

}  // namespace

void mp2TransformAvx2(const double* row, double* firstColumn, double* secondColumn) {
    __m256d v[8];
#pragma GCC unroll 8
    for (int32_t j = 0; j < 8; ++j) v[j] = _mm256_loadu_pd(row + 4 * j);
    bool descending[8] = {};
    butterflyStage<0>(v, descending);
    butterflyStage<1>(v, descending);
    butterflyStage<2>(v, descending);
#pragma GCC unroll 8
    for (int32_t j = 0; j < 8; ++j) {
        if (descending[j]) v[j] = reverse(v[j]);
    }

    // w[i] holds element i of the four groups of eight: t[i], t[8 + i],
    // t[16 + i], t[24 + i], so the last stages and the recombination run on
    // all groups at once. w[0..3] are the even blocks of stage 3, w[4..7] the
    // odd ones.
    __m256d w[8];
    transpose(v[0], v[2], v[4], v[6], w);
    transpose(v[1], v[3], v[5], v[7], w + 4);
    lastStages(w, true);
    lastStages(w + 4, false);
    w[2] = _mm256_add_pd(w[2], w[3]);
    w[6] = _mm256_add_pd(w[6], w[7]);
    w[4] = _mm256_add_pd(w[4], w[6]);
    w[6] = _mm256_add_pd(w[6], w[5]);
    w[5] = _mm256_add_pd(w[5], w[7]);
    // Groups 8 and 24 (lanes 1 and 3) are chained; each element still holds
    // its group value when it is added to its predecessor.
#pragma GCC unroll 7
    for (int32_t i = 0; i < 7; ++i) {
        __m256d& element = w[kMp2ChainOrder[i]];
        element = _mm256_blend_pd(element, _mm256_add_pd(element, w[kMp2ChainOrder[i + 1]]), 0xA);
    }
    __m256d y[8];  // in chain order
#pragma GCC unroll 8
    for (int32_t j = 0; j < 8; ++j) y[j] = w[kMp2ChainOrder[j]];

    // s_j = y[j][3] + y[j][2], c_j = y[j][3] + y[j + 1][2]; c_7 = y[7][3].
    const __m256d sums02 = pairSums(y[0], y[1], y[2], y[3]);  // s0 c0 s2 c2
    const __m256d sums13 = pairSums(y[1], y[2], y[3], y[4]);  // s1 c1 s3 c3
    const __m256d sums46 = pairSums(y[4], y[5], y[6], y[7]);  // s4 c4 s6 c6
    const __m256d high57 = _mm256_permute2f128_pd(y[5], y[7], 0x31);
    const __m256d sums57 = _mm256_blend_pd(pairSums(y[5], y[6], y[7], y[7]), _mm256_unpackhi_pd(high57, high57), 0x8);

    // First output: f0..f16 with f16 - 2k = y[k / 2][k % 2] (k = 0..7),
    // f0 = y[4][0]; f15 - 4k = s_k, f13 - 4k = c_k (k = 0..3).
    const __m256d firstEvenLow = _mm256_shuffle_pd(_mm256_permute2f128_pd(y[4], y[3], 0x20),
                                                   _mm256_permute2f128_pd(y[3], y[2], 0x20), 0xA);
    const __m256d firstEvenHigh = _mm256_shuffle_pd(_mm256_permute2f128_pd(y[2], y[1], 0x20),
                                                    _mm256_permute2f128_pd(y[1], y[0], 0x20), 0xA);
    const __m256d swapped02 = _mm256_permute_pd(sums02, 0x5);  // c0 s0 c2 s2
    const __m256d swapped13 = _mm256_permute_pd(sums13, 0x5);  // c1 s1 c3 s3
    const __m256d firstOddLow = _mm256_permute2f128_pd(swapped13, swapped02, 0x31);   // f1 f3 f5 f7
    const __m256d firstOddHigh = _mm256_permute2f128_pd(swapped13, swapped02, 0x20);  // f9 .. f15
    __m256d first[4];
    interleave(firstEvenLow, firstOddLow, first);
    interleave(firstEvenHigh, firstOddHigh, first + 2);
#pragma GCC unroll 4
    for (int32_t m = 0; m < 4; ++m) _mm256_storeu_pd(firstColumn + 4 * m, first[m]);
    storeMirroredHalf(firstColumn, first, _mm256_permute4x64_pd(y[0], 0x00));

    // Second output: s0..s15 with s2k = y[4 + k / 2][k % 2], s1 + 4k = s_4+k,
    // s3 + 4k = c_4+k; lane 16 is always 0.0.
    __m256d second[4];
    interleave(_mm256_permute2f128_pd(y[4], y[5], 0x20), _mm256_permute2f128_pd(sums46, sums57, 0x20), second);
    interleave(_mm256_permute2f128_pd(y[6], y[7], 0x20), _mm256_permute2f128_pd(sums46, sums57, 0x31), second + 2);
#pragma GCC unroll 4
    for (int32_t m = 0; m < 4; ++m) _mm256_storeu_pd(secondColumn + 4 * m, second[m]);
    storeMirroredHalf(secondColumn, second, _mm256_setzero_pd());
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
