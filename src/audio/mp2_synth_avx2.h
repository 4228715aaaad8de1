// The synthesis kernels compiled for AVX2 (mp2_synth_avx2.cpp); call them
// only where simdLevelAvailable() is kAvx2.
#pragma once

#include <cstdint>

#include "audio/mp2_synth.h"

// The five butterfly stages of mp2Dct32; t receives the last stage's output.
void mp2ButterfliesAvx2(const double* row, double* t);
// The 32 windowing sums of a row from one history bank, rounded and stored.
void mp2WindowRowAvx2(const double (*history)[kMp2HistoryLanes], const double (*laneWindow)[kMp2HistoryLanes],
                      int32_t phase, uint8_t* destination);
// mp2RoundSample on 32 sums, stored as the synthesis stores its samples.
void mp2RoundRowAvx2(const double* sums, uint8_t* destination);
