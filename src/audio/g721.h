// G.721 ADPCM (32 kbit/s) block decoder: 160 bytes of 4-bit codes, low
// nibble first, give 320 linear PCM samples.
#pragma once

#include <cstdint>

#include "audio/simd_level.h"

constexpr int32_t kG721BlockBytes = 160;
constexpr int32_t kG721BlockSamples = 320;

// Predictor and quantiser state, named after the G.721 variables.
struct G721State {
    int32_t YL;
    int16_t YU, DMS, DML, AP;
    int16_t A1, A2;
    int16_t B[6];   // B1..B6
    int16_t PK1, PK2;
    int16_t DQ[6];  // DQ1..DQ6, float format, DQ1 the latest
    int16_t SR1, SR2;
    uint8_t TD;
};

struct G721BitReader {
    uint8_t block[kG721BlockBytes];
    int32_t nextByte;
    uint32_t accumulator;  // oldest bit lowest
    int32_t bitsHeld;
};

// One decoder per instance: each stream drives its own predictor.
struct G721Decoder {
    G721State state;
    G721BitReader reader;
};

// Puts the state into its initial values and empties the reader. Always 0.
int32_t g721Init(G721Decoder* decoder);

// Decodes exactly kG721BlockBytes from block into kG721BlockSamples samples.
// The caller guarantees the bytes. Always 0.
int32_t g721DecodeBlock(G721Decoder* decoder, const uint8_t* block, int16_t* samples);
// The same with the kernel of one level, which the CPU must support
// (simdLevelAvailable()); levels without a kernel of their own use the next
// lower one. g721DecodeBlock takes the best.
int32_t g721DecodeBlockAt(SimdLevel level, G721Decoder* decoder, const uint8_t* block, int16_t* samples);

// Takes the next 4-bit code of the block into *code: -1 when the block is
// exhausted (nothing changes), 1 when bits are still held afterwards, else 0.
int32_t g721ReadCode(G721BitReader* reader, uint8_t* code);

// Decodes the code in the low 4 bits into one sample and moves the state on.
int16_t g721DecodeCode(G721State* state, uint8_t code);

// FMULT: coefficient an (a predictor coefficient shifted right by two, so
// -8192..8191) times float word srn.
int32_t g721Fmult(int32_t an, int16_t srn);
