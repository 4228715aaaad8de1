/*
 * Turns buffers of bare G.721 into PCM by wrapping their blocks in made-up media packets, because
 * the library's Decode takes nothing but whole packets. The start callback creates a library
 * instance and the stop callback releases it, so a started element holds one of the kMaxDecoders
 * slots. In between, set_format fixes the output format and handle_frame builds the packets,
 * decodes them and hands the joined PCM to the base class as one buffer.
 */
#include "tarnel_g721_dec.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <vector>

#include "packet_caps.h"
#include "stream/packet_stream.h"

// GObject allocates this struct as zeroed memory and casts between it and its parent type, so
// `parent` has to stay the first member.
struct _TarnelG721Dec {
    GstAudioDecoder parent;
    int32_t handle;  // a library instance for the audio alone
};

G_DEFINE_TYPE(TarnelG721Dec, tarnel_g721_dec, GST_TYPE_AUDIO_DECODER)

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TARNEL_G721_CAPS));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, rate = (int) 8000, "
                    "channels = (int) 1"));

// The smallest picture an instance takes; no video reaches it.
constexpr int32_t kInstanceSize[2] = {16, 16};
// Blocks per packet: the header counts leading chunks in a signed byte.
constexpr size_t kBlocksPerPacket = 127;

// Initial has to come before Create, which otherwise returns -2. On failure the handle is left at
// -1, so a later stop has nothing to release.
gboolean g721Start(GstAudioDecoder* decoder) {
    TarnelG721Dec* self = TARNEL_G721_DEC(decoder);
    Initial();
    if (Create(&self->handle, kInstanceSize) != kTarnelOk) {
        self->handle = -1;
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Tarnel could not create a decoder instance"),
                          ("all %d instances of the process may be in use", int(kMaxDecoders)));
        return FALSE;
    }
    return TRUE;
}

gboolean g721Stop(GstAudioDecoder* decoder) {
    TarnelG721Dec* self = TARNEL_G721_DEC(decoder);
    // 0 is a valid handle, so "no instance" is -1 and the test includes 0. Resetting the handle
    // below keeps a second stop from releasing a slot that may by then belong to another element.
    if (self->handle >= 0) Release(self->handle);
    self->handle = -1;
    return TRUE;
}

// The output format is the same for all input, so the caps are not read. It has to be set before
// the first frame is finished.
gboolean g721SetFormat(GstAudioDecoder* decoder, GstCaps*) {
    GstAudioInfo info;
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, 8000, 1, nullptr);
    return gst_audio_decoder_set_output_format(decoder, &info);
}

// Decodes whole 160-byte blocks, as packets of plain chunks; a shorter
// rest holds no block and gives nothing, as in a packet.
GstFlowReturn g721HandleFrame(GstAudioDecoder* decoder, GstBuffer* input) {
    TarnelG721Dec* self = TARNEL_G721_DEC(decoder);
    // A null buffer is the base class asking to drain; no input bytes are kept from one call to
    // the next, so there is nothing to give.
    if (!input) return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    std::vector<uint8_t> pcm;
    // The division drops the short rest: 400 bytes make 2 blocks, sent as a packet of 32 + 320 =
    // 352 bytes that gives 2 x 320 samples, or 1280 bytes of PCM. The last 80 bytes are not
    // carried over to the next buffer.
    const size_t blocks = map.size / kG721ChunkAudioBytes;
    for (size_t first = 0; first < blocks; first += kBlocksPerPacket) {
        const size_t count = std::min(kBlocksPerPacket, blocks - first);
        tarnel::PacketHeader header;
        header.length = int32_t(kPacketHeaderBytes + count * kG721ChunkAudioBytes);
        header.leadingChunks = int8_t(count);
        header.chunkSize = kG721ChunkAudioBytes;
        header.audioCodec = kAudioCodecG721;
        std::vector<uint8_t> packet(size_t(header.length));
        tarnel::writePacketHeader(header, packet.data());
        std::copy_n(map.data + first * kG721ChunkAudioBytes, count * kG721ChunkAudioBytes,
                    packet.begin() + kPacketHeaderBytes);
        DecodeOutput output;
        Decode(self->handle, packet.data(), header.length, &output);
        const auto* samples = reinterpret_cast<const uint8_t*>(output.pcm);
        // The PCM lies in the instance's own buffer and is valid only until the next Decode, so it
        // is copied before the loop goes on.
        if (output.pcmBytes > 0) pcm.insert(pcm.end(), samples, samples + output.pcmBytes);
    }
    gst_buffer_unmap(input, &map);
#if G_BYTE_ORDER == G_BIG_ENDIAN
    // The library gives samples in the host's byte order, while the caps promise little-endian.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) std::swap(pcm[i], pcm[i + 1]);
#endif
    // Without PCM a null buffer is finished: the base class then counts the input frame as done
    // and pushes nothing for it.
    GstBuffer* output = pcm.empty() ? nullptr : gst_buffer_new_memdup(pcm.data(), pcm.size());
    return gst_audio_decoder_finish_frame(decoder, output, 1);
}

}  // namespace

static void tarnel_g721_dec_class_init(TarnelG721DecClass* klass) {
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstAudioDecoderClass* decoderClass = GST_AUDIO_DECODER_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "Tarnel G.721 decoder", "Codec/Decoder/Audio",
        "Decodes the G.721 ADPCM of Tarnel packets (from tarneldemux) with the library to S16LE mono PCM",
        "Tarnel developers");
    gst_element_class_add_static_metadata(elementClass, GST_ELEMENT_METADATA_DOC_URI, "docs/gstreamer.md");
    decoderClass->start = g721Start;
    decoderClass->stop = g721Stop;
    decoderClass->set_format = g721SetFormat;
    decoderClass->handle_frame = g721HandleFrame;
}

// Zeroed memory would read as handle 0, which may be another element's instance.
static void tarnel_g721_dec_init(TarnelG721Dec* self) { self->handle = -1; }
