// The synthesis kernels compiled for AVX2 (mp2_synth_avx2.cpp); call them
// only where simdLevelAvailable() is kAvx2.
#pragma once

#include <cstdint>

#include "audio/mp2_synth.h"

// mp2Dct32 of row, written as storeColumn writes its two results: the first
// into all 32 lanes of firstColumn, the second into secondColumn with lane 16
// set to its constant 0.0.
void mp2TransformAvx2(const double* row, double* firstColumn, double* secondColumn);
// The 32 windowing sums of a row from one history bank, rounded and stored.
void mp2WindowRowAvx2(const double (*history)[kMp2HistoryLanes], const double (*laneWindow)[kMp2HistoryLanes],
                      int32_t phase, uint8_t* destination);
// mp2RoundSample on 32 sums, stored as the synthesis stores its samples.
void mp2RoundRowAvx2(const double* sums, uint8_t* destination);
