// One decoding context: its buffers, its MPEG-4 Part 2 decoder (xvidcore)
// and its audio decoders, and the decoding of one media packet.
#pragma once

#include <cstdint>

#include "audio/g721.h"
#include "audio/buffer.h"
#include "tarnel/tarnel.h"
#include "video/vol_scanner.h"

struct XvidApi;

class CMediaDecoder {
public:
    CMediaDecoder();
    virtual ~CMediaDecoder();
    CMediaDecoder(const CMediaDecoder&) = delete;
    CMediaDecoder& operator=(const CMediaDecoder&) = delete;

    // Allocates the buffers and creates the video decoder: 0, or -1 when a
    // buffer cannot be allocated (nothing is kept then).
    int32_t Init();
    // Stores the picture size and paints the picture buffer black; called
    // once right after a successful Init, before any packet.
    void SetPictureSize(int32_t width, int32_t height);
    // 0 when the packet was decoded; -1 when it was rejected, with *output
    // all zero and no decoder state touched.
    int32_t DecodePacket(const uint8_t* packet, int32_t length, DecodeOutput* output);
    // Zeroes the video bitstream buffer.
    void ClearBuffer();

    // Whether a width x height picture is valid and fits the picture buffer.
    static bool PictureSizeSupported(int32_t width, int32_t height);
    // width * height * 3 / 2, without overflow.
    static int64_t PictureBytes(int32_t width, int32_t height);

    // G.711 mu-law expansion, scaled to 16 bits: 0x80 gives 32124, 0x00 -32124.
    static void MulawExpand(int16_t* samples, const uint8_t* bytes, int32_t count);

private:
    void DecodeAudioChunk(const uint8_t* chunk);
    void DecodeMulaw(const uint8_t* audio, int32_t count);
    void AppendPcm(const void* samples, int32_t bytes);
    bool PcmFits(int32_t bytes) const { return bytes <= kPcmBufferBytes - pcmBytes_; }
    void DecodeVideo();
    // A fresh xvidcore decoder that knows no stream yet; false if none.
    bool CreateVideoDecoder();
    void FillOutput(DecodeOutput* output);

    uint8_t* bitstream_ = nullptr;
    uint8_t* picture_ = nullptr;
    MediaPacketHeader header_{};
    uint8_t* pcm_ = nullptr;
    int16_t chunkPcm_[kG721BlockSamples] = {};  // one G.721 block
    int32_t pcmBytes_ = 0;
    int32_t videoRead_ = 0;  // of the last packet's video payload
    const XvidApi* xvid_ = nullptr;  // null: no video decoding at all
    void* xvidHandle_ = nullptr;
    G721Decoder g721_{};
    Mp2Decoder mp2_{};
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t videoLength_ = 0;
    // The stream's coded size from its latest VOL header; 0 x 0 until one is
    // seen. Pictures are output only while it fits width_ x height_.
    int32_t codedWidth_ = 0;
    int32_t codedHeight_ = 0;
    // Keeps from xvidcore every VOL larger than width_ x height_.
    VolAdmission volAdmission_;
};
