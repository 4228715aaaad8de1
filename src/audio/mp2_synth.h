// Layer II polyphase synthesis: one row of 32 subband samples becomes 32
// PCM samples, with the history kept per decoder in two banks.
#pragma once

#include <cstdint>

#include "audio/buffer.h"
#include "audio/simd_level.h"

constexpr int32_t kMp2Subbands = 32;
constexpr int32_t kMp2SynthesisScale = 32767;
constexpr int32_t kMp2CosStages = 5;
constexpr int32_t kMp2SynthesisWindowSize = 544;  // 17 rows of 32
// The order in which the transform chains the elements of groups 8 and 24.
inline constexpr int32_t kMp2ChainOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Mp2SynthesisTables {
    // Row r, column c and c + 16 hold -32767 * D[32c + r] for r = 0..16.
    double window[kMp2SynthesisWindowSize];
    // The same coefficients by window column and history lane, with the sign
    // of their term in the windowing sum folded in (mp2_synth.cpp).
    double laneWindow[kMp2HistoryColumns][kMp2HistoryLanes];
};

// Built on first use, then constant for the life of the process.
const Mp2SynthesisTables& mp2SynthesisTables();

// Synthesises one row (not modified), writes 32 samples as signed 16-bit
// little-endian at output + *outputBytes and adds 64 to *outputBytes.
void mp2SynthesiseMono(Mp2Decoder* decoder, const double* row, uint8_t* output,
                       int32_t* outputBytes);
// The same with the kernels of one level, which the CPU must support
// (simdLevelAvailable()). Every level gives the same samples and history.
void mp2SynthesiseMonoAt(SimdLevel level, Mp2Decoder* decoder, const double* row, uint8_t* output,
                         int32_t* outputBytes);

// count rows in order, as count calls of mp2SynthesiseMono would do them.
void mp2SynthesiseRows(Mp2Decoder* decoder, const double (*rows)[kMp2Subbands], int32_t count, uint8_t* output,
                       int32_t* outputBytes);

// Unscaled 32-point DCT-II of row: first[r] = X[16 - r] for r = 0..16 and
// second[r] = X[16 + r] for r = 0..15, X[m] = sum S[k] cos(m(2k+1)pi/64).
void mp2Dct32(double* first, double* second, const double* row);

// Rounds half away from zero and saturates to -32768..32767.
int16_t mp2RoundSample(double sum);
// mp2RoundSample on the 32 sums of a row with the kernel of one level,
// stored as the synthesis stores its samples.
void mp2RoundRowAt(SimdLevel level, const double* sums, uint8_t* destination);

// Element (row 0..16, column 0..15) of a history bank, as the standard's
// filter numbers them.
double mp2HistoryValue(const Mp2Decoder& decoder, int32_t bank, int32_t row, int32_t column);
