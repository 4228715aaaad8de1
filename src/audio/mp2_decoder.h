// MPEG audio Layer II chunk decoder: one fixed 144-byte frame (16 kHz mono,
// 16 kbit/s, 30 subbands, no CRC) gives 1152 samples.
#pragma once

#include <cstdint>

#include "audio/buffer.h"

constexpr int32_t kLayer2FrameBytes = 144;
constexpr int32_t kLayer2PcmBytes = 2304;
constexpr int32_t kLayer2ScratchBytes = 8192;
constexpr int32_t kMp2MinOutputSpace = 4608;
constexpr int32_t kMp2HeaderBytes = 4;
constexpr int32_t kMp2BodyBytes = 140;

// Zeroes the record, sets its bit position and ring index, and builds the
// process-wide tables. Always 1.
int32_t mp2InitDecoder(Mp2Decoder* decoder);

// Releases whatever input is still queued. Only direct callers of
// mp2DecodeChunk that hand in partial frames can leave any.
void mp2ReleaseDecoder(Mp2Decoder* decoder);

// Queues input, reads the 4 header bytes and decodes one 140-byte body.
// 0: a frame was decoded and *outputBytes is 2304; 1: more input needed
// (the header bytes are consumed, the rest stays queued); -1: error (output
// capacity below kMp2MinOutputSpace, allocation failure, fewer than 4 header
// bytes queued; what was brought stays queued in the last case).
int32_t mp2DecodeChunk(Mp2Decoder* decoder, const uint8_t* input, int32_t inputBytes,
                       uint8_t* output, int32_t outputCapacity, int32_t* outputBytes);

// The instance's chunk decoder: decodes the kLayer2FrameBytes at frame and
// writes exactly kLayer2PcmBytes to pcm, silence when no frame was decoded.
void mp2DecodeFrameChunk(Mp2Decoder* decoder, const uint8_t* frame, uint8_t* pcm);
