// Layer II side information and dequantisation of one 30-subband mono body
// into 12 granules of 3 rows, each row handed to the synthesis.
#pragma once

#include <cstdint>

#include "audio/buffer.h"
#include "audio/mp2_dequant_tables.h"
#include "audio/mp2_synth.h"

constexpr int32_t kMp2Granules = 12;
constexpr int32_t kMp2RowsPerGranule = 3;
constexpr int32_t kMp2ScaleIndices = 64;
constexpr int32_t kMp2GroupedEntries = 32 + 128 + 1024;  // codewords of 3, 5, 9 levels

struct Mp2DequantTables {
    // Factor rows of samples 0, 1, 2 for every grouped codeword, times
    // kMp2ScaleIndices (offsets into scale); the 3-level codewords first,
    // then the 5- and 9-level ones.
    int32_t groupedRows[kMp2GroupedEntries][kMp2RowsPerGranule];
    // [factor row][scale factor index]; index 63 is silence.
    double scale[kMp2FactorRows][kMp2ScaleIndices];
};

// Built on first use, then constant for the life of the process.
const Mp2DequantTables& mp2DequantTables();

struct Mp2SideInfo {
    int32_t bitAlloc[kMp2CodedSubbands];
    // One triple per allocated subband, in subband order: the scale factor
    // indices of granules 0-3, 4-7 and 8-11.
    int32_t scaleFactors[kMp2CodedSubbands][3];
};

// Reads allocation, scfsi and scale factors from the bit position.
void mp2ReadSideInfo(Mp2Decoder* decoder, Mp2SideInfo* side);

// Reads and dequantises granule 0..11; subbands 30 and 31 come out silent.
void mp2DequantiseGranule(Mp2Decoder* decoder, const Mp2SideInfo& side, int32_t granule,
                          double granuleBlock[kMp2RowsPerGranule][kMp2Subbands]);

// Decodes the body at the bit position, appending 1152 samples (2304 bytes)
// at output + *outputBytes and advancing *outputBytes.
void mp2DecodeFrameBody(Mp2Decoder* decoder, uint8_t* output, int32_t* outputBytes);
