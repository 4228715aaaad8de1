#include "g721.h"

#include "audio/g721_kernel.h"

#if TARNEL_X86
#include "audio/g721_avx2.h"
#endif

namespace {

constexpr G721State kInitialState = {
    34816,                         // YL
    544, 0, 0, 0,                  // YU, DMS, DML, AP
    0, 0,                          // A1, A2
    {0, 0, 0, 0, 0, 0},            // B1..B6
    0, 0,                          // PK1, PK2
    {32, 32, 32, 32, 32, 32},      // DQ1..DQ6: float-format zeros
    32, 32,                        // SR1, SR2
    0,                             // TD
};

}  // namespace

int32_t g721Fmult(int32_t an, int16_t srn) { return multiplyByFloatWord(an, srn); }

int16_t g721DecodeCode(G721State* state, uint8_t code) { return decodeCodeWith<predictPlain>(state, code); }

int32_t g721ReadCode(G721BitReader* reader, uint8_t* code) {
    if (reader->bitsHeld < kCodeBits) {
        if (reader->nextByte >= kG721BlockBytes) {
            return -1;
        }
        reader->accumulator |= static_cast<uint32_t>(reader->block[reader->nextByte]) << reader->bitsHeld;
        ++reader->nextByte;
        reader->bitsHeld += 8;
    }
    *code = static_cast<uint8_t>(reader->accumulator & kCodeMask);
    reader->accumulator >>= kCodeBits;
    reader->bitsHeld -= kCodeBits;
    return reader->bitsHeld > 0 ? 1 : 0;
}

int32_t g721Init(G721Decoder* decoder) {
    decoder->state = kInitialState;
    decoder->reader = G721BitReader{};
    return 0;
}

int32_t g721DecodeBlockAt(SimdLevel level, G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
#if TARNEL_X86
    if (level >= SimdLevel::kAvx2) {
        g721DecodeBlockAvx2(decoder, block, samples);
        return 0;
    }
#endif
    (void)level;
    decodeBlockWith<predictPlain>(decoder, block, samples);
    return 0;
}

int32_t g721DecodeBlock(G721Decoder* decoder, const uint8_t* block, int16_t* samples) {
    return g721DecodeBlockAt(simdLevelAvailable(), decoder, block, samples);
}
