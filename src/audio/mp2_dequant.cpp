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
                    rows[0] = grouped.levelRows[first] * kMp2ScaleIndices;
                    rows[1] = grouped.levelRows[second] * kMp2ScaleIndices;
                    rows[2] = grouped.levelRows[third] * kMp2ScaleIndices;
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

// The decoder's bit position as one running count from where a run of reads
// starts: successive reads then wait on a single addition, not on each
// other's pointer updates. Reads the same bits readBits24 does (n 0..17).
struct RunningBits {
    const uint8_t* start;
    uint32_t position;

    explicit RunningBits(const Mp2Decoder& decoder)
        : start(decoder.bytePointer), position(static_cast<uint32_t>(decoder.bitIndex)) {}

    int32_t read(int32_t n) {
        const uint32_t loaded = mp2LoadBits32(start + (position >> 3));
        // In 64 bits, so that n = 0 shifts everything out and reads 0.
        const uint64_t value = static_cast<uint64_t>(loaded << (position & 7)) >> (32 - n);
        position += static_cast<uint32_t>(n);
        return static_cast<int32_t>(value);
    }

    // Moves the decoder's bit position past the bits read.
    void storeTo(Mp2Decoder* decoder) const {
        decoder->bytePointer += position >> 3;
        decoder->bitIndex = static_cast<int32_t>(position & 7);
    }
};

}  // namespace

const Mp2DequantTables& mp2DequantTables() {
    static const Mp2DequantTables tables = buildDequantTables();
    return tables;
}

void mp2ReadSideInfo(Mp2Decoder* decoder, Mp2SideInfo* side) {
    RunningBits bits(*decoder);
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) side->bitAlloc[s] = bits.read(kMp2AllocTable[s][0].codeBits);

    int32_t scfsi[kMp2CodedSubbands];
    int32_t allocated = 0;
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) {
        if (side->bitAlloc[s] != 0) scfsi[allocated++] = bits.read(kScfsiBits);
    }

    for (int32_t j = 0; j < allocated; ++j) {
        const ScfsiPattern& pattern = kScfsiPatterns[scfsi[j]];
        int32_t values[3];
        for (int32_t v = 0; v < pattern.valuesRead; ++v) values[v] = bits.read(kScaleFactorBits);
        for (int32_t part = 0; part < 3; ++part) {
            side->scaleFactors[j][part] = values[pattern.valueOfPart[part]];
        }
    }
    bits.storeTo(decoder);
}

namespace {

// What dequantising one allocated subband needs, worked out once per frame
// rather than once per granule.
struct CodedSubband {
    int32_t subband;
    int32_t codeBits;
    int32_t offset;                  // ungrouped: added to each code
    const int32_t (*groupedRows)[kMp2RowsPerGranule];  // grouped: rows of codeword 0
    // Per part of the frame. Ungrouped: the scale of codeBits' factor row;
    // grouped: the scale index's column of Mp2DequantTables::scale.
    double ungroupedScale[3];
    const double* groupedScales[3];
};

struct FramePlan {
    CodedSubband coded[kMp2CodedSubbands];
    int32_t count;
};

void planFrame(const Mp2SideInfo& side, FramePlan* plan) {
    const Mp2DequantTables& tables = mp2DequantTables();
    plan->count = 0;
    for (int32_t s = 0; s < kMp2CodedSubbands; ++s) {
        const int32_t allocation = side.bitAlloc[s];
        if (allocation == 0) continue;
        const Mp2QuantClass& quant = kMp2AllocTable[s][allocation];
        CodedSubband& coded = plan->coded[plan->count];
        coded.subband = s;
        coded.codeBits = quant.codeBits;
        coded.offset = quant.offset;
        const bool ungrouped = quant.offset < 0;
        coded.groupedRows = ungrouped ? nullptr : tables.groupedRows + groupedFirstEntry(quant.offset);
        for (int32_t part = 0; part < 3; ++part) {
            const int32_t scaleIndex = side.scaleFactors[plan->count][part];
            coded.ungroupedScale[part] = ungrouped ? tables.scale[quant.codeBits][scaleIndex] : 0.0;
            coded.groupedScales[part] = ungrouped ? nullptr : &tables.scale[0][scaleIndex];
        }
        ++plan->count;
    }
}

// Writes the allocated subbands of one granule; the others are untouched.
void dequantiseCoded(Mp2Decoder* decoder, const FramePlan& plan, int32_t granule,
                     double granuleBlock[kMp2RowsPerGranule][kMp2Subbands]) {
    const int32_t part = granule / kGranulesPerScalePart;
    RunningBits bits(*decoder);
    for (int32_t j = 0; j < plan.count; ++j) {
        const CodedSubband& coded = plan.coded[j];
        if (coded.offset < 0) {
            const double scale = coded.ungroupedScale[part];
            for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) {
                const int32_t code = bits.read(coded.codeBits);
                granuleBlock[r][coded.subband] = static_cast<double>(code + coded.offset) * scale;
            }
        } else {
            const int32_t codeword = bits.read(coded.codeBits);
            const int32_t* rows = coded.groupedRows[codeword];
            const double* scales = coded.groupedScales[part];
            for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) granuleBlock[r][coded.subband] = scales[rows[r]];
        }
    }
    bits.storeTo(decoder);
}

void silenceGranule(double granuleBlock[kMp2RowsPerGranule][kMp2Subbands]) {
    for (int32_t r = 0; r < kMp2RowsPerGranule; ++r) {
        for (int32_t s = 0; s < kMp2Subbands; ++s) granuleBlock[r][s] = 0.0;
    }
}

}  // namespace

void mp2DequantiseGranule(Mp2Decoder* decoder, const Mp2SideInfo& side, int32_t granule,
                          double granuleBlock[kMp2RowsPerGranule][kMp2Subbands]) {
    FramePlan plan;
    planFrame(side, &plan);
    silenceGranule(granuleBlock);
    dequantiseCoded(decoder, plan, granule, granuleBlock);
}

void mp2DecodeFrameBody(Mp2Decoder* decoder, uint8_t* output, int32_t* outputBytes) {
    Mp2SideInfo side{};
    mp2ReadSideInfo(decoder, &side);
    FramePlan plan;
    planFrame(side, &plan);
    // The same subbands are coded in every granule: the others stay silent.
    double granuleBlock[kMp2RowsPerGranule][kMp2Subbands];
    silenceGranule(granuleBlock);
    for (int32_t g = 0; g < kMp2Granules; ++g) {
        dequantiseCoded(decoder, plan, g, granuleBlock);
        mp2SynthesiseRows(decoder, granuleBlock, kMp2RowsPerGranule, output, outputBytes);
    }
}
