#include "audio/mp2_synth.h"

#include "audio/mp2_math_tables.h"
#include "audio/mp2_synth_window.h"
#if TARNEL_X86
#include "audio/mp2_synth_avx2.h"
#endif

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t kBankColumns = 16;
constexpr int32_t kRingPositions = 16;

// Where each output row of the transform comes from after recombination:
// T[a], or T[a] + T[b] when b is not -1.
constexpr int8_t kFirstOutputTerms[17][2] = {
    {1, -1}, {30, 17}, {14, -1}, {30, 22}, {6, -1},  {26, 22}, {10, -1}, {26, 18}, {2, -1},
    {28, 18}, {12, -1}, {28, 20}, {4, -1},  {24, 20}, {8, -1},  {24, 16}, {0, -1},
};
constexpr int8_t kSecondOutputTerms[16][2] = {
    {1, -1}, {25, 17}, {9, -1},  {25, 21}, {5, -1},  {29, 21}, {13, -1}, {29, 19},
    {3, -1}, {27, 19}, {11, -1}, {27, 23}, {7, -1},  {31, 23}, {15, -1}, {31, -1},
};
// The groups of eight that are chained.
constexpr int32_t kChainedGroups[2] = {8, 24};

// History lanes. Lane j < 16 holds row j of the standard's bank layout and
// gives output sample j; lane 16 holds row 16 and gives sample 16; lane
// 16 + m (m = 1..15) holds row 16 - m and gives sample 16 + m. Each lane's
// sum then runs over the 16 columns k = 0..15 of its own lane, left to right:
//   samples 0..15:  window column (k - phase) mod 16, sign + for even k;
//   sample 16:      the same columns, even k only (odd k: coefficient 0.0
//                   against a history value that is always 0.0);
//   samples 17..31: window column (15 + phase - k) mod 16, sign -.
// The phase is always odd, so each sign follows from the window column alone
// and the coefficients are stored by column. Lanes 0..15 read window column
// (k - phase) mod 16 and lanes 16..31 column 15 - that.
int32_t laneRow(int32_t lane) { return lane <= 16 ? lane : 32 - lane; }

double laneCoefficient(const double* window, int32_t column, int32_t lane) {
    const double value = window[32 * laneRow(lane) + column];
    if (lane < 16) return column % 2 == 1 ? value : -value;
    if (lane == 16) return column % 2 == 0 ? window[32 * 16 + 15 - column] : 0.0;
    return -value;
}

Mp2SynthesisTables buildSynthesisTables(int32_t scale) {
    Mp2SynthesisTables tables{};
    for (int32_t i = 0; i < 512; ++i) {
        const int32_t row = i % 32;
        if (row > 16) continue;  // never read by the synthesis
        const double signedScale = (i / 64) % 2 == 0 ? -static_cast<double>(scale)
                                                     : static_cast<double>(scale);
        const double base = i <= 256 ? kMp2WindowBase[i] : kMp2WindowBase[512 - i];
        const double value = signedScale * base;
        const int32_t position = 32 * row + i / 32;
        tables.window[position] = value;
        tables.window[position + 16] = value;
    }
    for (int32_t c = 0; c < kBankColumns; ++c) {
        for (int32_t lane = 0; lane < kMp2HistoryLanes; ++lane) {
            tables.laneWindow[c][lane] = laneCoefficient(tables.window, c, lane);
        }
    }
    return tables;
}

double outputTerm(const double* t, const int8_t* terms) {
    return terms[1] < 0 ? t[terms[0]] : t[terms[0]] + t[terms[1]];
}

void storeSample(uint8_t* destination, int16_t sample) {
    const auto bits = static_cast<uint16_t>(sample);
    destination[0] = static_cast<uint8_t>(bits & 0xFF);
    destination[1] = static_cast<uint8_t>(bits >> 8);
}

}  // namespace

const Mp2SynthesisTables& mp2SynthesisTables() {
    static const Mp2SynthesisTables tables = buildSynthesisTables(kMp2SynthesisScale);
    return tables;
}

int16_t mp2RoundSample(double sum) {
    if (sum > 32767.0) return 32767;
    if (sum < -32768.0) return -32768;
    if (sum > 0) return static_cast<int16_t>(sum + 0.5);
    return static_cast<int16_t>(sum - 0.5);
}

namespace {

// The five butterfly stages; t receives the last stage's output.
void butterfliesPlain(double* t, const double* row) {
    double stages[2][32];
    const double* in = row;
    for (int32_t stage = 0; stage < kMp2CosStages; ++stage) {
        double* out = stage == kMp2CosStages - 1 ? t : stages[stage % 2];
        const double* factors = kMp2CosFactors[stage];
        const int32_t n = 32 >> stage;
        for (int32_t block = 0; block < 32 / n; ++block) {
            const int32_t start = block * n;
            for (int32_t k = 0; k < n / 2; ++k) {
                const double x = in[start + k];
                const double y = in[start + n - 1 - k];
                out[start + k] = x + y;
                out[start + n - 1 - k] = block % 2 == 0 ? (x - y) * factors[k] : (y - x) * factors[k];
            }
        }
        in = out;
    }
}

#ifdef __SSE2__
// The same butterflies two at a time: each pair of outputs is computed by
// the same operations on the same operands as in butterfliesPlain.
template <int32_t kStage>
[[gnu::always_inline]] inline void butterflyStageSse2(const double* in, double* out) {
    constexpr int32_t n = 32 >> kStage;
    const double* factors = kMp2CosFactors[kStage];
#pragma GCC unroll 16
    for (int32_t start = 0; start < 32; start += n) {
        const bool evenBlock = (start / n) % 2 == 0;
#pragma GCC unroll 8
        for (int32_t k = 0; k < n / 2; k += 2) {
            const __m128d x = _mm_loadu_pd(in + start + k);
            const __m128d yReversed = _mm_loadu_pd(in + start + n - 2 - k);
            const __m128d y = _mm_shuffle_pd(yReversed, yReversed, 1);
            _mm_storeu_pd(out + start + k, _mm_add_pd(x, y));
            const __m128d difference = evenBlock ? _mm_sub_pd(x, y) : _mm_sub_pd(y, x);
            const __m128d product = _mm_mul_pd(difference, _mm_loadu_pd(factors + k));
            _mm_storeu_pd(out + start + n - 2 - k, _mm_shuffle_pd(product, product, 1));
        }
    }
}

// The last two stages, from the output of the first three.
[[gnu::always_inline]] inline void lastButterfliesSse2(double* t, const double* third) {
    double fourth[32];
    butterflyStageSse2<3>(third, fourth);
    const double* in = fourth;
    // Last stage, blocks of two: an even block (x0, y0) and the odd one after
    // it (x1, y1) give x0 + y0, (x0 - y0) f, x1 + y1, (y1 - x1) f.
    const __m128d factor = _mm_set1_pd(kMp2CosFactors[kMp2CosStages - 1][0]);
    for (int32_t start = 0; start < 32; start += 4) {
        const __m128d evenPair = _mm_loadu_pd(in + start);
        const __m128d oddPair = _mm_loadu_pd(in + start + 2);
        const __m128d x = _mm_unpacklo_pd(evenPair, oddPair);
        const __m128d y = _mm_unpackhi_pd(evenPair, oddPair);
        const __m128d sum = _mm_add_pd(x, y);
        const __m128d minuend = _mm_shuffle_pd(x, y, 2);     // x0, y1
        const __m128d subtrahend = _mm_shuffle_pd(y, x, 2);  // y0, x1
        const __m128d product = _mm_mul_pd(_mm_sub_pd(minuend, subtrahend), factor);
        _mm_storeu_pd(t + start, _mm_unpacklo_pd(sum, product));
        _mm_storeu_pd(t + start + 2, _mm_unpackhi_pd(sum, product));
    }
}

void butterfliesSse2(double* t, const double* row) {
    double stages[2][32];
    butterflyStageSse2<0>(row, stages[0]);
    butterflyStageSse2<1>(stages[0], stages[1]);
    butterflyStageSse2<2>(stages[1], stages[0]);
    lastButterfliesSse2(t, stages[0]);
}
#endif

// The recombination after the last stage, and the transform's two outputs.
[[gnu::always_inline]] inline void recombine(const double* stageOutput, double* first, double* second) {
    // A local copy the compiler can keep in registers through the chains.
    double t[32];
    for (int32_t i = 0; i < 32; ++i) t[i] = stageOutput[i];
#pragma GCC unroll 4
    for (int32_t g = 0; g < 32; g += 8) {
        t[g + 2] += t[g + 3];
        t[g + 6] += t[g + 7];
        t[g + 4] += t[g + 6];
        t[g + 6] += t[g + 5];
        t[g + 5] += t[g + 7];
    }
    // Walking forward, each element still holds its group value when it is
    // added to its predecessor.
#pragma GCC unroll 2
    for (int32_t c = 0; c < 2; ++c) {
        const int32_t g = kChainedGroups[c];
#pragma GCC unroll 7
        for (int32_t i = 0; i < 7; ++i) t[g + kMp2ChainOrder[i]] += t[g + kMp2ChainOrder[i + 1]];
    }

#pragma GCC unroll 17
    for (int32_t r = 0; r < 17; ++r) first[r] = outputTerm(t, kFirstOutputTerms[r]);
#pragma GCC unroll 16
    for (int32_t r = 0; r < 16; ++r) second[r] = outputTerm(t, kSecondOutputTerms[r]);
}

}  // namespace

void mp2Dct32(double* first, double* second, const double* row) {
    double t[32];
    butterfliesPlain(t, row);
    recombine(t, first, second);
}

namespace {

// A transform result into one column of a bank: lanes 0..16 take rows
// 0..rows-1, lanes 17..31 rows 15..1 again (laneRow).
[[gnu::always_inline]] inline void storeColumn(double* column, const double* result, int32_t rows) {
#pragma GCC unroll 17
    for (int32_t lane = 0; lane < rows; ++lane) column[lane] = result[lane];
#pragma GCC unroll 15
    for (int32_t lane = 17; lane < kMp2HistoryLanes; ++lane) column[lane] = result[32 - lane];
}

void windowRowPlain(const double (*history)[kMp2HistoryLanes], const double (*laneWindow)[kMp2HistoryLanes],
                    int32_t phase, uint8_t* destination) {
    // Lanes 0..15 read window column (k - phase) mod 16, lanes 16..31 column
    // 15 - that; the first product starts each sum.
    double sums[kMp2HistoryLanes];
    for (int32_t k = 0; k < kBankColumns; ++k) {
        const double* low = laneWindow[(k - phase) & 15];
        const double* high = laneWindow[15 - ((k - phase) & 15)];
        if (k == 0) {
            for (int32_t lane = 0; lane < 16; ++lane) sums[lane] = low[lane] * history[k][lane];
            for (int32_t lane = 16; lane < kMp2HistoryLanes; ++lane) sums[lane] = high[lane] * history[k][lane];
        } else {
            for (int32_t lane = 0; lane < 16; ++lane) sums[lane] += low[lane] * history[k][lane];
            for (int32_t lane = 16; lane < kMp2HistoryLanes; ++lane) sums[lane] += high[lane] * history[k][lane];
        }
    }
    for (int32_t lane = 0; lane < kMp2HistoryLanes; ++lane) {
        storeSample(destination + 2 * lane, mp2RoundSample(sums[lane]));
    }
}

#ifdef __SSE2__
// mp2RoundSample on two sums: saturating first, then adding +-0.5 and
// truncating, gives the same value for every sum.
__m128i roundPairSse2(__m128d sums) {
    const __m128d clamped = _mm_min_pd(_mm_max_pd(sums, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0));
    const __m128d positive = _mm_cmpgt_pd(clamped, _mm_setzero_pd());
    const __m128d half = _mm_or_pd(_mm_and_pd(positive, _mm_set1_pd(0.5)), _mm_andnot_pd(positive, _mm_set1_pd(-0.5)));
    return _mm_cvttpd_epi32(_mm_add_pd(clamped, half));
}

// Four pairs of sums to eight samples at destination.
void storeFourPairsSse2(__m128d first, __m128d second, __m128d third, __m128d fourth, uint8_t* destination) {
    const __m128i low = _mm_unpacklo_epi64(roundPairSse2(first), roundPairSse2(second));
    const __m128i high = _mm_unpacklo_epi64(roundPairSse2(third), roundPairSse2(fourth));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm_packs_epi32(low, high));
}

void roundRowSse2(const double* sums, uint8_t* destination) {
    for (int32_t i = 0; i < kMp2Subbands; i += 8) {
        storeFourPairsSse2(_mm_loadu_pd(sums + i), _mm_loadu_pd(sums + i + 2), _mm_loadu_pd(sums + i + 4),
                           _mm_loadu_pd(sums + i + 6), destination + 2 * i);
    }
}

// windowRowPlain two lanes at a time, each lane's sum in the same order.
// Eight sums at once keep within the eight registers of 32-bit x86.
void windowRowSse2(const double (*history)[kMp2HistoryLanes], const double (*laneWindow)[kMp2HistoryLanes],
                   int32_t phase, uint8_t* destination) {
    constexpr int32_t kPairs = 8;
    for (int32_t base = 0; base < kMp2HistoryLanes; base += 2 * kPairs) {
        const int32_t flip = base < 16 ? 0 : 15;  // lanes 16..31 read column 15 - (k - phase)
        __m128d sums[kPairs];
        const double* coefficients = laneWindow[flip ^ ((-phase) & 15)] + base;
#pragma GCC unroll 8
        for (int32_t p = 0; p < kPairs; ++p) {
            sums[p] = _mm_mul_pd(_mm_loadu_pd(coefficients + 2 * p), _mm_loadu_pd(history[0] + base + 2 * p));
        }
        for (int32_t k = 1; k < kBankColumns; ++k) {
            coefficients = laneWindow[flip ^ ((k - phase) & 15)] + base;
#pragma GCC unroll 8
            for (int32_t p = 0; p < kPairs; ++p) {
                const __m128d term =
                    _mm_mul_pd(_mm_loadu_pd(coefficients + 2 * p), _mm_loadu_pd(history[k] + base + 2 * p));
                sums[p] = _mm_add_pd(sums[p], term);
            }
        }
#pragma GCC unroll 2
        for (int32_t p = 0; p < kPairs; p += 4) {
            storeFourPairsSse2(sums[p], sums[p + 1], sums[p + 2], sums[p + 3], destination + 2 * (base + 2 * p));
        }
    }
}
#endif
}  // namespace

namespace {

void transformAt(SimdLevel level, const double* row, double* firstOutput, double* secondOutput) {
#if TARNEL_X86
    if (level >= SimdLevel::kAvx2) return mp2TransformAvx2(row, firstOutput, secondOutput);
#endif
    double t[32];
#ifdef __SSE2__
    if (level >= SimdLevel::kSse2) {
        butterfliesSse2(t, row);
    } else {
        butterfliesPlain(t, row);
    }
#else
    butterfliesPlain(t, row);
#endif
    double first[17];
    double second[16];
    recombine(t, first, second);
    storeColumn(firstOutput, first, 17);
    storeColumn(secondOutput, second, 16);
}

// One row into 32 samples at destination.
[[gnu::always_inline]] inline void synthesiseRow(SimdLevel level, Mp2Decoder* decoder, const double* row,
                                                 const double (*laneWindow)[kMp2HistoryLanes],
                                                 uint8_t* destination) {
    double(*banks)[kMp2HistoryColumns][kMp2HistoryLanes] = decoder->synthesisHistory;
    const int32_t bo = (decoder->synthesisRingIndex + kRingPositions - 1) % kRingPositions;
    // Even ring positions put the first output in bank 0, odd ones in bank 1;
    // the other bank's column takes the second output and is read.
    const int32_t firstBank = bo % 2;
    const int32_t firstColumn = bo % 2 == 0 ? bo : (bo + 1) % kBankColumns;
    const int32_t secondColumn = bo % 2 == 0 ? bo + 1 : bo;
    const int32_t readBank = 1 - firstBank;
    const int32_t phase = bo % 2 == 0 ? bo + 1 : bo;

    transformAt(level, row, banks[firstBank][firstColumn], banks[readBank][secondColumn]);
    decoder->synthesisRingIndex = bo;
#if TARNEL_X86
    if (level >= SimdLevel::kAvx2) return mp2WindowRowAvx2(banks[readBank], laneWindow, phase, destination);
#endif
#ifdef __SSE2__
    if (level >= SimdLevel::kSse2) return windowRowSse2(banks[readBank], laneWindow, phase, destination);
#endif
    windowRowPlain(banks[readBank], laneWindow, phase, destination);
}

}  // namespace

void mp2SynthesiseMonoAt(SimdLevel level, Mp2Decoder* decoder, const double* row, uint8_t* output,
                         int32_t* outputBytes) {
    synthesiseRow(level, decoder, row, mp2SynthesisTables().laneWindow, output + *outputBytes);
    *outputBytes += 2 * kMp2Subbands;
}

void mp2SynthesiseMono(Mp2Decoder* decoder, const double* row, uint8_t* output,
                       int32_t* outputBytes) {
    mp2SynthesiseMonoAt(simdLevelAvailable(), decoder, row, output, outputBytes);
}

void mp2SynthesiseRows(Mp2Decoder* decoder, const double (*rows)[kMp2Subbands], int32_t count, uint8_t* output,
                       int32_t* outputBytes) {
    // The level and the tables once for all the rows.
    const SimdLevel level = simdLevelAvailable();
    const double(*laneWindow)[kMp2HistoryLanes] = mp2SynthesisTables().laneWindow;
    for (int32_t i = 0; i < count; ++i) {
        synthesiseRow(level, decoder, rows[i], laneWindow, output + *outputBytes);
        *outputBytes += 2 * kMp2Subbands;
    }
}

void mp2RoundRowAt(SimdLevel level, const double* sums, uint8_t* destination) {
#if TARNEL_X86
    if (level >= SimdLevel::kAvx2) return mp2RoundRowAvx2(sums, destination);
#endif
#ifdef __SSE2__
    if (level >= SimdLevel::kSse2) return roundRowSse2(sums, destination);
#endif
    for (int32_t i = 0; i < kMp2Subbands; ++i) storeSample(destination + 2 * i, mp2RoundSample(sums[i]));
}

double mp2HistoryValue(const Mp2Decoder& decoder, int32_t bank, int32_t row, int32_t column) {
    return decoder.synthesisHistory[bank][column][row];
}
