// The G.721 block decoder compiled for AVX2 (g721_avx2.cpp); call it only
// where simdLevelAvailable() is kAvx2.
#pragma once

#include <cstdint>

#include "audio/g721.h"

void g721DecodeBlockAvx2(G721Decoder* decoder, const uint8_t* block, int16_t* samples);
