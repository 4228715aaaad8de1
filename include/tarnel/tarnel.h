/*
 * Tarnel: decodes media packets (MPEG-4 Part 2 video with G.711 mu-law,
 * G.721 ADPCM or MPEG audio Layer II audio) into I420 pictures and
 * signed 16-bit mono PCM.
 *
 * This header is the library's whole public surface. It is valid C and C++.
 *
 * Threads: calls on different instances may run at the same time on
 * different threads, and so may Initial, Create, Release and Cleanup.
 * Create, Release and Cleanup take one internal lock among themselves;
 * Initial, Decode and ClearBuf take none. Calls on one instance must not
 * overlap: the host serialises them, from whatever threads it likes. A
 * call on an instance that another thread is releasing, or has released,
 * is the host's error, as with any freed handle; so is a call on any
 * instance while Cleanup runs, since Cleanup releases them all.
 */
#ifndef TARNEL_TARNEL_H
#define TARNEL_TARNEL_H

#include <stdint.h>

#if defined(_WIN32)
/* Tarnel.dll's exports are listed by its .def file. */
#define TARNEL_API
#else
#define TARNEL_API __attribute__((visibility("default")))
#endif

/*
 * The calling convention of every exported function: cdecl. On 32-bit
 * Windows it is spelled out, so that a host compiled with another default
 * (/Gz stdcall, /Gv vectorcall, /Gr fastcall) still calls and links the
 * DLL's functions as they are. Elsewhere there is only one convention.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define TARNEL_CALL __cdecl
#else
#define TARNEL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Limits and buffer sizes. */
enum {
    kMaxDecoders = 32,           /* live instances at once; handles are 0..31 */
    kBitstreamBytes = 1048576,   /* largest video payload of one packet */
    kPictureBytes = 1382400,     /* picture buffer: 1280 x 720 x 3 / 2 */
    kPcmBufferBytes = 48000,     /* largest PCM output of one packet */
    kMaxPacketLength = 1048575,  /* largest declared packet length accepted */
    kPacketHeaderBytes = 32,
    kDecodeOutputBytes = 832
};

/* Chunk layouts: the header's `layout` word. */
enum {
    kPrefixedLayout = 0x03000000, /* every audio chunk starts with a prefix */
    kChunkPrefixBytes = 28        /* bytes skipped at the start of a prefixed chunk */
};

/* Audio codec codes: the header's `audioCodec` byte. */
enum {
    kAudioCodecMulaw = 0,  /* G.711 mu-law: every audio byte gives one sample */
    kAudioCodecG721 = 3,   /* G.721 ADPCM 32 kbit/s: 160 bytes give 320 samples */
    kAudioCodecLayer2 = 14 /* MPEG audio Layer II: a 144-byte frame gives 1152 */
};

/* Audio bytes a chunk must hold for its codec, and the samples they give. */
enum {
    kG721ChunkAudioBytes = 160,
    kG721ChunkSamples = 320,
    kLayer2ChunkAudioBytes = 144,
    kLayer2ChunkSamples = 1152,
    kMulawChunkMaxSamples = 320 /* larger mu-law chunks are expanded whole as well */
};

/* Results of the exported functions. */
enum {
    kTarnelOk = 0,
    kTarnelError = -1,         /* bad handle or argument, table full, set-up failed */
    kTarnelNotInitialised = -2 /* Create before Initial */
};

/*
 * The 32-byte header at the start of every media packet. Multi-byte fields
 * are little-endian; on a little-endian host this struct matches the bytes.
 *
 * Packet layout, with S = chunkSize, N1 = leadingChunks, N2 = trailingChunks
 * and V = videoLength: the header, N1 audio chunks of S bytes, V bytes of
 * MPEG-4 Part 2 video, N2 audio chunks of S bytes.
 */
typedef struct MediaPacketHeader {
    uint32_t layout;        /* kPrefixedLayout, or anything else for plain chunks */
    int32_t length;         /* declared packet length in bytes */
    uint8_t unused0[8];
    uint32_t tag;           /* copied unchanged into DecodeOutput */
    int32_t videoLength;    /* bytes of video payload */
    uint8_t trailingChunks; /* audio chunks behind the video */
    int8_t leadingChunks;   /* audio chunks ahead of the video */
    uint16_t chunkSize;     /* bytes per audio chunk, prefix included */
    uint8_t audioCodec;     /* kAudioCodec*; other values: chunks are skipped */
    uint8_t unused1[3];
} MediaPacketHeader;

/*
 * What Decode hands back. Pointers point into the instance and stay valid
 * until it is released. The PCM is valid until the next Decode on the same
 * instance; the picture until a later Decode on it yields a new picture.
 *
 * The record is 832 bytes on every build. With 4-byte pointers the offsets
 * are picture 0, pictureSize 4, width 8, height 12, reserved0 16, pcm 20,
 * pcmBytes 24, tag 28, videoRead 32, reserved 36; with 8-byte pointers
 * picture 0, pictureSize 8, width 12, height 16, reserved0 20, pcm 24,
 * pcmBytes 32, tag 36, videoRead 40, reserved 44. videoRead took the first
 * four of the reserved bytes, which were 0: a host that does not read it
 * sees the record it always saw.
 */
typedef struct DecodeOutput {
    const uint8_t* picture; /* I420: Y (width x height), then U, then V */
    int32_t pictureSize;    /* width * height * 3 / 2 */
    int32_t width;          /* as given to Create; also the Y row stride */
    int32_t height;
    int32_t reserved0;      /* always 0 */
    const int16_t* pcm;     /* the packet's PCM, leading chunks first */
    int32_t pcmBytes;       /* bytes of PCM from this packet */
    uint32_t tag;           /* the packet header's tag */
    /*
     * Bytes of this packet's video payload the video decoder read, from the
     * payload's start: it stops at the end of the VOP it decodes (or a few
     * bytes before it). Where it stops well inside a VOP, the decoder gave
     * up on damaged data there, and the picture shows what it could make
     * of it. 0 without video, and when the video was not decoded at all.
     */
    int32_t videoRead;
    uint8_t reserved[kDecodeOutputBytes - 2 * sizeof(void*) - 7 * sizeof(int32_t)];
} DecodeOutput;

/* Marks the library initialised. Any number of calls; always returns 0. */
TARNEL_API int32_t TARNEL_CALL Initial(void);

/*
 * Creates a decoder instance for pictures of size[0] x size[1] (width,
 * height) and writes its handle, the lowest free slot, to *handle.
 * Returns 0; -2 before Initial (nothing written); -1 when handle or size is
 * null, the width or height is negative, width * height * 3 / 2 exceeds
 * kPictureBytes, all kMaxDecoders slots are taken, or the instance's
 * memory cannot be allocated. On -1 nothing is created and *handle is not
 * written. When only the video decoder cannot be created, Create still
 * returns 0: the instance decodes audio, and tries to create the video
 * decoder again at each packet's video.
 * The picture buffer holds a black picture until the first one is decoded.
 * A coded picture smaller than the instance's size fills its top left
 * corner, in each plane; the rest stays black. A picture of an odd width or
 * height has U and V planes of (width / 2) x (height / 2), rounded down: its
 * last column or row of colour is missing (hosts refuse such sizes).
 * Tarnel.dll loads xvidcore.dll on the process's first Create; when that
 * DLL or one of its two entry points is missing, Create still succeeds and
 * audio decodes, but no video is decoded and the picture stays black.
 */
TARNEL_API int32_t TARNEL_CALL Create(int32_t* handle, const int32_t* size);

/*
 * Decodes one media packet of `length` bytes on an instance and fills *out.
 * Returns -1 for a bad handle or a null out (out is then left untouched),
 * otherwise 0. A rejected packet leaves *out all zero and decodes nothing.
 *
 * A packet is rejected when it is null or shorter than its header, when its
 * declared length exceeds `length` or kMaxPacketLength, when leadingChunks
 * or videoLength is negative, videoLength exceeds kBitstreamBytes, or any
 * chunk or the video payload does not lie wholly within `length` bytes.
 *
 * Audio of an accepted packet: a G.721 or Layer II chunk that holds fewer
 * audio bytes than its decoder reads adds nothing; a mu-law chunk is
 * expanded whole, whatever its size; a chunk whose PCM would not fit the
 * kPcmBufferBytes left in the packet's PCM adds nothing. Audio of codes
 * without a decoder is skipped.
 *
 * Video: the payload goes to the instance's MPEG-4 Part 2 decoder until it
 * reports a picture or runs out of bytes. A VOL header whose size exceeds
 * the instance's width or height, or cannot be read, keeps all video from
 * the decoder, so the previous picture stays and the decoder's memory stays
 * bounded by the instance's size; video resumes at the next VOL header that
 * fits. When the decoder runs out of memory the packet's picture is lost
 * and a new decoder takes the next packet's video, from the stream's next
 * VOL header on. Packets of one stream go to one instance in stream order.
 */
TARNEL_API int32_t TARNEL_CALL Decode(int32_t handle, const uint8_t* packet, int32_t length,
                                      DecodeOutput* out);

/* Clears the instance's video bitstream buffer. 0, or -1 for a bad handle. */
TARNEL_API int32_t TARNEL_CALL ClearBuf(int32_t handle);

/* Destroys one instance; a bad handle is ignored. */
TARNEL_API void TARNEL_CALL Release(int32_t handle);

/* Destroys every instance. Call before unloading the library. */
TARNEL_API void TARNEL_CALL Cleanup(void);

#ifdef __cplusplus
} /* extern "C" */

/* Exported for binary compatibility with existing hosts; holds nothing. */
class TARNEL_API CTarnel {
public:
    CTarnel& operator=(const CTarnel& other);
};
#endif

#endif /* TARNEL_TARNEL_H */
