// Layer II decoder state, its input queue and the frame bit readers.
#pragma once

#include <cstdint>

struct BufferNode {
    uint8_t* data;  // the node's own copy of the chunk
    int32_t size;
    int32_t readPos;
    BufferNode* next;  // next newer node
    BufferNode* prev;  // node that was newest when this one was appended
};

struct BufferChain {
    BufferNode* newest;
    BufferNode* oldest;
    int32_t bytesQueued;
};

constexpr int32_t kMp2BitSpaceHalfBytes = 3392;
constexpr int32_t kMp2BodyOffset = 512;
// The synthesis history: two banks of 16 columns, one transform result per
// column, each column in 32 lanes, one per output sample of a row (see
// mp2_synth.cpp), so that a row's 32 windowing sums run side by side.
constexpr int32_t kMp2HistoryColumns = 16;
constexpr int32_t kMp2HistoryLanes = 32;

struct Mp2Decoder {
    BufferChain chain;
    int32_t frameBytes;
    int32_t previousFrameBytes;
    uint8_t bitSpace[2][kMp2BitSpaceHalfBytes];
    uint32_t headerWord;
    int32_t bitSpaceHalf;
    double synthesisHistory[2][kMp2HistoryColumns][kMp2HistoryLanes];  // [bank][column][lane]
    int32_t synthesisRingIndex;
    int32_t bitIndex;
    uint8_t* bytePointer;
};

// Appends a copy of count bytes; the new node, or null when allocation fails.
BufferNode* chainAppend(BufferChain* chain, const uint8_t* bytes, int32_t count);
// Next queued byte, 0..255, or -1 when the queue is empty.
int32_t chainReadByte(BufferChain* chain);
// Copies up to count bytes out, dropping nodes as they are exhausted.
void chainCopyOut(BufferChain* chain, int32_t count, uint8_t* destination);
// Unlinks and releases the oldest node.
void chainDropOldest(BufferChain* chain);
// Releases every node, read or not; the chain is empty afterwards.
void chainClear(BufferChain* chain);

// The four bytes at bytes, most significant first: what the bit readers
// load at their byte position.
inline uint32_t mp2LoadBits32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Reads n bits through a window of windowBytes bytes at the bit position:
// bits past the window read as 0. No bounds check: the bit buffer's zero
// tail stands behind every body, far beyond the four bytes loaded here.
// Inline: the dequantiser reads a few hundred fields per frame.
inline int32_t mp2ReadWindowBits(Mp2Decoder* decoder, int32_t n, int32_t windowBytes) {
    if (n <= 0) return 0;
    const uint32_t loaded = mp2LoadBits32(decoder->bytePointer);
    const int32_t windowBits = 8 * windowBytes;
    const int32_t bitIndex = decoder->bitIndex;
    // The window's bits from the bit position on, then 0 where it ends.
    const uint32_t window = ((loaded << bitIndex) >> (32 - windowBits)) & (~0u << bitIndex);
    const uint32_t value = window >> (windowBits - n);

    decoder->bitIndex = (bitIndex + n) % 8;
    decoder->bytePointer += (bitIndex + n) / 8;
    return static_cast<int32_t>(value);
}

// Next n bits, most significant first: n up to 17 and 9. Both return 0 and
// stay put for n <= 0.
inline int32_t readBits24(Mp2Decoder* decoder, int32_t n) { return mp2ReadWindowBits(decoder, n, 3); }
inline int32_t readBits16(Mp2Decoder* decoder, int32_t n) { return mp2ReadWindowBits(decoder, n, 2); }
