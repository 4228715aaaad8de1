#include "media_decoder.h"

#include <xvid.h>

#include <cstring>

#include "audio/mp2_decoder.h"
#include "platform/xvid_api.h"
#include "traced_alloc.h"
#include "video/vol_scanner.h"

namespace {

// xvidcore's bit reader loads whole words ahead of its position, so it may
// look a few bytes past the end of the payload: those bytes stay zero.
constexpr int32_t kBitstreamPaddingBytes = 64;

// The public chunk sizes are the decoders' own.
static_assert(kG721ChunkAudioBytes == kG721BlockBytes && kG721ChunkSamples == kG721BlockSamples);
static_assert(kLayer2ChunkAudioBytes == kLayer2FrameBytes && kLayer2ChunkSamples * 2 == kLayer2PcmBytes);

// G.711 mu-law expansion of every byte, scaled to 16 bits. A lookup has no
// branch on the sign bit, which noisy input mispredicts half the time.
struct MulawSamples {
    int16_t values[256];
};

constexpr MulawSamples buildMulawSamples() {
    MulawSamples table{};
    for (int32_t byte = 0; byte < 256; ++byte) {
        const int32_t u = ~byte & 0xFF;
        const int32_t segment = (u >> 4) & 7;
        const int32_t step = u & 15;
        const int32_t magnitude = ((8 * step + 132) << segment) - 132;
        table.values[byte] = static_cast<int16_t>((u & 0x80) != 0 ? -magnitude : magnitude);
    }
    return table;
}

constexpr MulawSamples kMulawSamples = buildMulawSamples();
static_assert(kMulawSamples.values[0x80] == 32124 && kMulawSamples.values[0x00] == -32124);
static_assert(kMulawSamples.values[0xFF] == 0 && kMulawSamples.values[0x7F] == 0);

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

uint32_t readLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

MediaPacketHeader parseHeader(const uint8_t* bytes) {
    MediaPacketHeader header{};
    header.layout = readLe32(bytes + 0);
    header.length = static_cast<int32_t>(readLe32(bytes + 4));
    std::memcpy(header.unused0, bytes + 8, sizeof header.unused0);
    header.tag = readLe32(bytes + 16);
    header.videoLength = static_cast<int32_t>(readLe32(bytes + 20));
    header.trailingChunks = bytes[24];
    header.leadingChunks = static_cast<int8_t>(bytes[25]);
    header.chunkSize = static_cast<uint16_t>(bytes[26] | bytes[27] << 8);
    header.audioCodec = bytes[28];
    std::memcpy(header.unused1, bytes + 29, sizeof header.unused1);
    return header;
}

// Whether the packet of `length` bytes holds the header's declared length
// and every piece the header lays out.
bool packetAcceptable(const MediaPacketHeader& header, int32_t length) {
    if (length < header.length || header.length > kMaxPacketLength) return false;
    if (header.leadingChunks < 0) return false;
    if (header.videoLength < 0 || header.videoLength > kBitstreamBytes) return false;
    const int64_t chunks = int64_t{header.leadingChunks} + header.trailingChunks;
    const int64_t end = kPacketHeaderBytes + chunks * header.chunkSize + header.videoLength;
    return end <= length;
}

}  // namespace

int64_t CMediaDecoder::PictureBytes(int32_t width, int32_t height) {
    return int64_t{width} * height * 3 / 2;
}

bool CMediaDecoder::PictureSizeSupported(int32_t width, int32_t height) {
    // Compared as an area: the product times 3 could overflow 64 bits.
    return width >= 0 && height >= 0 && int64_t{width} * height <= int64_t{kPictureBytes} * 2 / 3;
}

CMediaDecoder::CMediaDecoder() = default;

CMediaDecoder::~CMediaDecoder() {
    if (xvidHandle_ != nullptr) {
        xvid_->decore(xvidHandle_, XVID_DEC_DESTROY, nullptr, nullptr);
        xvidHandle_ = nullptr;
    }
    mp2ReleaseDecoder(&mp2_);
    TRACED_FREE(bitstream_);
    TRACED_FREE(picture_);
    TRACED_FREE(pcm_);
}

int32_t CMediaDecoder::Init() {
    bitstream_ = static_cast<uint8_t*>(TRACED_MALLOC(kBitstreamBytes + kBitstreamPaddingBytes));
    picture_ = static_cast<uint8_t*>(TRACED_MALLOC(kPictureBytes));
    pcm_ = static_cast<uint8_t*>(TRACED_MALLOC(kPcmBufferBytes));
    if (bitstream_ == nullptr || picture_ == nullptr || pcm_ == nullptr) {
        TRACED_FREE(bitstream_);
        TRACED_FREE(picture_);
        TRACED_FREE(pcm_);
        return -1;
    }
    std::memset(bitstream_, 0, kBitstreamBytes + kBitstreamPaddingBytes);

    g721Init(&g721_);
    mp2InitDecoder(&mp2_);

    // Without xvidcore, or without a decoder, the instance decodes audio only.
    xvid_ = xvidApi();
    CreateVideoDecoder();
    return 0;
}

bool CMediaDecoder::CreateVideoDecoder() {
    if (xvid_ == nullptr) return false;
    // The stream's own headers supply the dimensions.
    xvid_dec_create_t create{};
    create.version = kXvidApiVersion;
    if (xvid_->decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) return false;
    xvidHandle_ = create.handle;
    codedWidth_ = 0;
    codedHeight_ = 0;
    return true;
}

void CMediaDecoder::SetPictureSize(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    volAdmission_ = VolAdmission(width, height);
    const int64_t lumaBytes = int64_t{width} * height;
    std::memset(picture_, kBlackLuma, static_cast<size_t>(lumaBytes));
    std::memset(picture_ + lumaBytes, kBlackChroma, static_cast<size_t>(kPictureBytes - lumaBytes));
}

int32_t CMediaDecoder::DecodePacket(const uint8_t* packet, int32_t length, DecodeOutput* output) {
    std::memset(output, 0, sizeof *output);
    if (packet == nullptr || length < kPacketHeaderBytes) return -1;
    const MediaPacketHeader header = parseHeader(packet);
    if (!packetAcceptable(header, length)) return -1;
    header_ = header;

    const int32_t chunkSize = header_.chunkSize;
    const uint8_t* chunk = packet + kPacketHeaderBytes;
    for (int32_t i = 0; i < header_.leadingChunks; ++i, chunk += chunkSize) DecodeAudioChunk(chunk);

    videoLength_ = header_.videoLength;
    std::memcpy(bitstream_, chunk, static_cast<size_t>(videoLength_));
    // What xvidcore reads ahead must not depend on earlier packets.
    std::memset(bitstream_ + videoLength_, 0, kBitstreamPaddingBytes);
    videoRead_ = 0;
    DecodeVideo();

    chunk += videoLength_;
    for (int32_t j = 0; j < header_.trailingChunks; ++j, chunk += chunkSize) DecodeAudioChunk(chunk);

    FillOutput(output);
    return 0;
}

void CMediaDecoder::DecodeAudioChunk(const uint8_t* chunk) {
    const bool prefixed = header_.layout == static_cast<uint32_t>(kPrefixedLayout);
    const uint8_t* audio = prefixed ? chunk + kChunkPrefixBytes : chunk;
    int32_t audioBytes = header_.chunkSize;
    if (prefixed) audioBytes = audioBytes > kChunkPrefixBytes ? audioBytes - kChunkPrefixBytes : 0;

    switch (header_.audioCodec) {
        case kAudioCodecMulaw:
            DecodeMulaw(audio, audioBytes);
            break;
        case kAudioCodecG721:
            if (audioBytes < kG721ChunkAudioBytes || !PcmFits(kG721ChunkSamples * 2)) return;
            g721DecodeBlock(&g721_, audio, chunkPcm_);
            AppendPcm(chunkPcm_, kG721ChunkSamples * 2);
            break;
        case kAudioCodecLayer2:
            if (audioBytes < kLayer2ChunkAudioBytes || !PcmFits(kLayer2PcmBytes)) return;
            mp2DecodeFrameChunk(&mp2_, audio, pcm_ + pcmBytes_);
            pcmBytes_ += kLayer2PcmBytes;
            break;
        default:
            break;  // no decoder for this code: the chunk adds nothing
    }
}

// Written straight into the PCM buffer: no scratch, any chunk length.
void CMediaDecoder::DecodeMulaw(const uint8_t* audio, int32_t count) {
    if (!PcmFits(count * 2)) return;
    MulawExpand(reinterpret_cast<int16_t*>(pcm_ + pcmBytes_), audio, count);
    pcmBytes_ += count * 2;
}

void CMediaDecoder::AppendPcm(const void* samples, int32_t bytes) {
    std::memcpy(pcm_ + pcmBytes_, samples, static_cast<size_t>(bytes));
    pcmBytes_ += bytes;
}

void CMediaDecoder::MulawExpand(int16_t* samples, const uint8_t* bytes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) samples[i] = kMulawSamples.values[bytes[i]];
}

void CMediaDecoder::DecodeVideo() {
    // xvidcore allocates for whatever size a VOL declares.
    size_t start = 0;
    if (!volAdmission_.admit(bitstream_, static_cast<size_t>(videoLength_), &start)) return;
    if (xvidHandle_ == nullptr && !CreateVideoDecoder()) return;
    uint8_t* position = bitstream_ + start;
    int32_t remaining = videoLength_ - static_cast<int32_t>(start);
    do {
        const bool pictureFits = codedWidth_ > 0 && codedHeight_ > 0 && codedWidth_ <= width_ &&
                                 codedHeight_ <= height_;
        xvid_dec_frame_t frame{};
        frame.version = kXvidApiVersion;
        frame.bitstream = position;
        frame.length = remaining;
        if (pictureFits) {
            // Planes at the instance's offsets, not the coded size's (I420
            // would put U after the coded height's rows): a picture smaller
            // than the instance sits in its top left corner.
            frame.output.csp = XVID_CSP_PLANAR;
            frame.output.plane[0] = picture_;
            frame.output.plane[1] = picture_ + int64_t{width_} * height_;
            frame.output.plane[2] = picture_ + int64_t{width_} * height_ + int64_t{width_ / 2} * (height_ / 2);
            frame.output.stride[0] = width_;
            frame.output.stride[1] = width_ / 2;
            frame.output.stride[2] = width_ / 2;
        } else {
            frame.output.csp = XVID_CSP_NULL;  // decode, keep the previous picture
        }
        xvid_dec_stats_t stats{};
        stats.version = kXvidApiVersion;

        const int consumed = xvid_->decore(xvidHandle_, XVID_DEC_DECODE, &frame, &stats);
        if (consumed == XVID_ERR_MEMORY) {
            // xvidcore has freed its decoder already: forget it, and start
            // a new one at the next packet's video.
            xvidHandle_ = nullptr;
            return;
        }
        if (consumed > 0) {
            const int32_t step = consumed < remaining ? consumed : remaining;
            position += step;
            remaining -= step;
        }
        videoRead_ = static_cast<int32_t>(position - bitstream_);
        if (stats.type == XVID_TYPE_VOL) {
            codedWidth_ = stats.data.vol.width;
            codedHeight_ = stats.data.vol.height;
        }
        if (stats.type > 0) return;      // a picture: at most one per packet
        if (consumed <= 0) return;       // no progress: the rest of the payload is dropped
    } while (remaining > 3);
}

void CMediaDecoder::FillOutput(DecodeOutput* output) {
    output->picture = picture_;
    output->width = width_;
    output->height = height_;
    output->reserved0 = 0;
    output->pictureSize = static_cast<int32_t>(PictureBytes(width_, height_));
    output->tag = header_.tag;
    output->pcm = reinterpret_cast<const int16_t*>(pcm_);
    output->pcmBytes = pcmBytes_;
    output->videoRead = videoRead_;
    pcmBytes_ = 0;
}

void CMediaDecoder::ClearBuffer() { std::memset(bitstream_, 0, kBitstreamBytes); }
