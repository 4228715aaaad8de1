/*
 * Turns queued Layer II bytes into PCM, one fixed-size frame per successful call. Input is
 * appended to the decoder's chain, four header bytes are taken off, and the body is copied into
 * bitSpace for mp2DecodeFrameBody to parse and synthesise. Init must come first, since decoding
 * relies on the zeroed record and its ring index.
 */
#include "audio/mp2_decoder.h"

#include <cstdio>
#include <cstring>

#include "audio/mp2_dequant.h"
#include "audio/mp2_synth.h"

namespace {

uint32_t readHeaderWord(BufferChain* chain) {
    uint32_t word = 0;
    for (int32_t i = 0; i < kMp2HeaderBytes; ++i) {
        // The first byte ends up highest: 1, 2, 3, 4 give 0x01020304.
        word = (word << 8) | static_cast<uint32_t>(chainReadByte(chain));
    }
    return word;
}

}  // namespace

int32_t mp2InitDecoder(Mp2Decoder* decoder) {
    // Forgets queued input without releasing it, so mp2ReleaseDecoder must precede a repeated
    // init.
    std::memset(decoder, 0, sizeof(*decoder));
    decoder->bytePointer = decoder->bitSpace[0] + kMp2BodyOffset;
    decoder->synthesisRingIndex = 1;
    // Build the process-wide tables here rather than inside a first decode.
    mp2SynthesisTables();
    mp2DequantTables();
    return 1;
}

void mp2ReleaseDecoder(Mp2Decoder* decoder) { chainClear(&decoder->chain); }

int32_t mp2DecodeChunk(Mp2Decoder* decoder, const uint8_t* input, int32_t inputBytes,
                       uint8_t* output, int32_t outputCapacity, int32_t* outputBytes) {
    if (outputCapacity < kMp2MinOutputSpace) {
        std::fputs("To less out space\n", stderr);
        return -1;
    }
    // Null or empty input skips the append, so a call can work on bytes queued earlier.
    if (input != nullptr && inputBytes != 0) {
        if (chainAppend(&decoder->chain, input, inputBytes) == nullptr) return -1;
    }
    // The byte reader must never meet an empty queue.
    if (decoder->chain.bytesQueued < kMp2HeaderBytes) return -1;
    decoder->headerWord = readHeaderWord(&decoder->chain);

    decoder->frameBytes = kMp2BodyBytes;
    decoder->previousFrameBytes = kMp2BodyBytes;
    decoder->bitIndex = 0;
    decoder->bytePointer = decoder->bitSpace[decoder->bitSpaceHalf] + kMp2BodyOffset;
    // With 100 bytes queued at entry, 96 remain here and the call returns 1.
    if (decoder->chain.bytesQueued < kMp2BodyBytes) return 1;

    chainCopyOut(&decoder->chain, kMp2BodyBytes, decoder->bytePointer);
    *outputBytes = 0;
    mp2DecodeFrameBody(decoder, output, outputBytes);
    return 0;
}

void mp2DecodeFrameChunk(Mp2Decoder* decoder, const uint8_t* frame, uint8_t* pcm) {
    // Per call, so no instance can ever be handed another one's frame.
    uint8_t scratch[kLayer2ScratchBytes];
    int32_t scratchBytes = 0;
    // A result of 1 also gives silence, not just -1.
    if (mp2DecodeChunk(decoder, frame, kLayer2FrameBytes, scratch, kLayer2ScratchBytes,
                       &scratchBytes) == 0) {
        std::memcpy(pcm, scratch, kLayer2PcmBytes);
    } else {
        std::memset(pcm, 0, kLayer2PcmBytes);
    }
}
