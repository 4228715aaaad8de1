#include "audio/mp2_dequant.h"

#include "audio/mp2_math_tables.h"

namespace {

constexpr int32_t kSilentScaleIndex = 63;
constexpr int32_t kScfsiBits = 2;
constexpr int32_t kScaleFactorBits = 6;
constexpr int32_t kGranulesPerScalePart = 4;

struct GroupedClass {
    int32_t levels;
    const int32_t* levelRows;
    int32_t firstEntry;  // in Mp2DequantTables::groupedRows
};
constexpr GroupedClass kGroupedClasses[] = {
    {3, kMp2LevelRows3, 0},
    {5, kMp2LevelRows5, 32},
    {9, kMp2LevelRows9, 32 + 128},
};

int32_t groupedFirstEntry(int32_t levels) {
    switch (levels) {
        case 3: return kGroupedClasses[0].firstEntry;
        case 5: return kGroupedClasses[1].firstEntry;
        default: return kGroupedClasses[2].firstEntry;
    }
}

// For each scfsi: the number of scale factors in the stream, and which of
// them serves granules 0-3, 4-7 and 8-11.
struct ScfsiPattern {
    int32_t valuesRead;
    int32_t valueOfPart[3];
};
constexpr ScfsiPattern kScfsiPatterns[4] = {
    {3, {0, 1, 2}},
    {2, {0, 0, 1}},
    {1, {0, 0, 0}},
    {2, {0, 1, 1}},
};

Mp2DequantTables buildDequantTables() {
    Mp2DequantTables tables{};
    // Codewords of n^3 and above keep their zero rows: three silent samples.
    for (const GroupedClass& grouped : kGroupedClasses) {
        const int32_t n = grouped.levels;
        for (int32_t third = 0; third < n; ++third) {
            for (int32_t second = 0; second < n; ++second) {
                for (int32_t first = 0; first < n; ++first) {
                    int32_t* rows = tables.groupedRows[grouped.firstEntry + first + n * (second + n * third)];
                    rows[0] = grouped.levelRows[first];
                    rows[1] = grouped.levelRows[second];
                    rows[2] = grouped.levelRows[third];
                }
            }
        }
    }
    for (int32_t k = 0; k < kMp2FactorRows; ++k) {
        for (int32_t i = 0; i < kSilentScaleIndex; ++i) {
            tables.scale[k][i] = kMp2Factors[k] * kMp2ScaleSteps[i];
        }
        tables.scale[k][kSilentScaleIndex] = 0.0;
    }
    return tables;
}

}  // namespace

const Mp2DequantTables& mp2DequantTables() {
    static const Mp2DequantTables tables = buildDequantTables();
    return tables;
}

void mp2ReadSideInfo(Mp2Decoder* decoder, Mp2SideInfo* side) {
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) {
        side->bitAlloc[s] = readBits24(decoder, kMp2AllocTable[s][0].codeBits);
    }

    int32_t scfsi[kMp2CodedSubbands];
    int32_t allocated = 0;
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) {
        if (side->bitAlloc[s] != 0) scfsi[allocated++] = readBits16(decoder, kScfsiBits);
    }

    for (int32_t j = 0; j < allocated; ++j) {
        const ScfsiPattern& pattern = kScfsiPatterns[scfsi[j]];
        int32_t values[3];
        for (int32_t v = 0; v < pattern.valuesRead; ++v) {
            values[v] = readBits16(decoder, kScaleFactorBits);
        }
        for (int32_t part = 0; part < 3; ++part) {
            side->scaleFactors[j][part] = values[pattern.valueOfPart[part]];
        }
    }
}

void mp2DequantiseGranule(Mp2Decoder* decoder, const Mp2SideInfo& side, int32_t granule,
                          double granuleBlock[kMp2RowsPerGranule][kMp2Subbands]) {
    const Mp2DequantTables& tables = mp2DequantTables();
    const int32_t part = granule / kGranulesPerScalePart;
    int32_t allocated = 0;
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) {
        const int32_t allocation = side.bitAlloc[s];
        if (allocation == 0) {
            for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) granuleBlock[r][s] = 0.0;
            continue;
        }
        const Mp2QuantClass& quant = kMp2AllocTable[s][allocation];
        const int32_t scaleIndex = side.scaleFactors[allocated++][part];
        if (quant.offset < 0) {
            const double scale = tables.scale[quant.codeBits][scaleIndex];
            for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) {
                const int32_t code = readBits24(decoder, quant.codeBits);
                granuleBlock[r][s] = static_cast<double>(code + quant.offset) * scale;
            }
        } else {
            const int32_t codeword = readBits24(decoder, quant.codeBits);
            const int32_t* rows = tables.groupedRows[groupedFirstEntry(quant.offset) + codeword];
            for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) {
                granuleBlock[r][s] = tables.scale[rows[r]][scaleIndex];
            }
        }
    }
    for (int32_t s = kMp2CodedSubbands; s < kMp2Subbands; ++s) {
        for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) granuleBlock[r][s] = 0.0;
    }
}

void mp2DecodeFrameBody(Mp2Decoder* decoder, uint8_t* output, int32_t* outputBytes) {
    Mp2SideInfo side{};
    mp2ReadSideInfo(decoder, &side);
    double granuleBlock[kMp2RowsPerGranule][kMp2Subbands];
    for (int32_t g = 0; g < kMp2Granules; ++g) {
        mp2DequantiseGranule(decoder, side, g, granuleBlock);
        for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) {
            mp2SynthesiseMono(decoder, granuleBlock[r], output, outputBytes);
        }
    }
}
