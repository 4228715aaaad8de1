// Constant tables of ITU-T G.726 at 32 kbit/s (the same values as ITU-T
// G.721), indexed by the 4-bit code; codes I and 15 - I share a row.
#pragma once

#include <cstdint>

// RECONST: log2 of the normalised quantised difference, in 1/128 units;
// minus infinity held as -2048.
inline constexpr int16_t kG721Dqln[16] = {
    -2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};

// FUNCTW: scale factor multipliers, in 1/16 units.
inline constexpr int16_t kG721Wi[16] = {
    -12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};

// FUNCTF: speed control input, multiplied by 512.
inline constexpr int16_t kG721Fi[16] = {
    0, 0, 0, 512, 512, 512, 1536, 3584, 3584, 1536, 512, 512, 512, 0, 0, 0};
