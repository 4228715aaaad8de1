// Constant tables of the Layer II dequantisation.
#pragma once

#include <cstdint>

// One quantisation class: a sample code of codeBits bits with a negative
// offset (ungrouped), or one codeword of codeBits bits carrying three
// samples of offset levels (grouped). Entry 0 of a block is (nbal, 0).
struct Mp2QuantClass {
    int16_t codeBits;
    int16_t offset;
};

// ISO/IEC 13818-3, Layer II bit allocation for the lower sampling
// frequencies, one block of 2^nbal entries per subband.
inline constexpr Mp2QuantClass kMp2AllocSubbands0To3[16] = {
    {4, 0},      {5, 3},      {7, 5},       {3, -3},      {10, 9},      {4, -7},
    {5, -15},    {6, -31},    {7, -63},     {8, -127},    {9, -255},    {10, -511},
    {11, -1023}, {12, -2047}, {13, -4095},  {14, -8191},
};
inline constexpr Mp2QuantClass kMp2AllocSubbands4To10[8] = {
    {3, 0}, {5, 3}, {7, 5}, {10, 9}, {4, -7}, {5, -15}, {6, -31}, {7, -63},
};
inline constexpr Mp2QuantClass kMp2AllocSubbands11To29[4] = {
    {2, 0}, {5, 3}, {7, 5}, {10, 9},
};

constexpr int32_t kMp2CodedSubbands = 30;

inline constexpr const Mp2QuantClass* kMp2AllocTable[kMp2CodedSubbands] = {
    kMp2AllocSubbands0To3,   kMp2AllocSubbands0To3,   kMp2AllocSubbands0To3,
    kMp2AllocSubbands0To3,   kMp2AllocSubbands4To10,  kMp2AllocSubbands4To10,
    kMp2AllocSubbands4To10,  kMp2AllocSubbands4To10,  kMp2AllocSubbands4To10,
    kMp2AllocSubbands4To10,  kMp2AllocSubbands4To10,  kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
    kMp2AllocSubbands11To29, kMp2AllocSubbands11To29, kMp2AllocSubbands11To29,
};

// Factor rows. An ungrouped class uses the row numbered by its codeBits;
// rows 0..2 and 17..26 are the level values of the grouped classes.
constexpr int32_t kMp2FactorRows = 27;
inline constexpr double kMp2Factors[kMp2FactorRows] = {
    0.0,
    -2.0 / 3.0,     2.0 / 3.0,
    2.0 / 7.0,      2.0 / 15.0,     2.0 / 31.0,     2.0 / 63.0,     2.0 / 127.0,
    2.0 / 255.0,    2.0 / 511.0,    2.0 / 1023.0,   2.0 / 2047.0,   2.0 / 4095.0,
    2.0 / 8191.0,   2.0 / 16383.0,  2.0 / 32767.0,  2.0 / 65535.0,
    -4.0 / 5.0,     -2.0 / 5.0,     2.0 / 5.0,      4.0 / 5.0,
    -8.0 / 9.0,     -4.0 / 9.0,     -2.0 / 9.0,     2.0 / 9.0,      4.0 / 9.0,      8.0 / 9.0,
};

// Factor row of each level v of a grouped class, (2v - (n - 1)) / n.
inline constexpr int32_t kMp2LevelRows3[3] = {1, 0, 2};
inline constexpr int32_t kMp2LevelRows5[5] = {17, 18, 0, 19, 20};
inline constexpr int32_t kMp2LevelRows9[9] = {21, 1, 22, 23, 0, 24, 25, 2, 26};
