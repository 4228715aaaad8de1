#include "tarnel_demux.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "packet_caps.h"
#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream_pads.h"

GST_DEBUG_CATEGORY_STATIC(tarnel_demux_debug);
#define GST_CAT_DEFAULT tarnel_demux_debug

namespace {

using tarnel_gst::StreamPads;

// As tarneldec times them when the VOL gives no rate.
constexpr int kFallbackFrameRate = 25;

// A coded picture waiting for its display time: in a stream with
// B-pictures a reference picture is shown after the B-pictures that
// follow it in the stream, so its time is known at the next reference.
struct CodedPicture {
    GstBuffer* buffer;
    bool reference;
    uint64_t decodeIndex;
};

struct DemuxState {
    std::optional<tarnel::m4v::FrameRate> fileRate;  // the parser's, from its index of the file
    std::optional<tarnel::m4v::VolHeader> vol;
    bool videoCapsSent = false;
    uint64_t coded = 0;  // coded pictures so far
    std::vector<CodedPicture> waiting;  // a reference and the B-pictures after it
    std::optional<uint8_t> audioCodec;  // of the audio caps sent
    GstClockTime audioBase = GST_CLOCK_TIME_NONE;
    uint64_t audioSamples = 0;  // since audioBase, at the codec's rate
};

}  // namespace

struct _TarnelDemux {
    GstElement parent;
    GstPad* sinkPad;
    StreamPads* pads;
    DemuxState* state;  // streaming thread
    std::optional<tarnel::m4v::FrameRate> fileRate;  // from the caps, kept across flushes
};

G_DEFINE_TYPE(TarnelDemux, tarnel_demux, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TARNEL_PACKET_MEDIA_TYPE));
GstStaticPadTemplate videoTemplate = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("video/mpeg, mpegversion = (int) 4, systemstream = (boolean) false, parsed = (boolean) true, "
                    "width = (int) [ 1, 8191 ], height = (int) [ 1, 8191 ], framerate = (fraction) [ 0/1, MAX ]"));
GstStaticPadTemplate audioTemplate = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-mulaw, rate = (int) 8000, channels = (int) 1; "
                    "audio/mpeg, mpegversion = (int) 1, layer = (int) 2, rate = (int) 16000, channels = (int) 1, "
                    "parsed = (boolean) true; " TARNEL_G721_CAPS));

// The caps rate: the file's, as the parser's index found it, else the VOL's.
std::optional<tarnel::m4v::FrameRate> capsRate(const DemuxState& state) {
    if (state.fileRate) return state.fileRate->num > 0 ? state.fileRate : std::nullopt;
    return state.vol ? tarnel::m4v::frameRate(*state.vol) : std::nullopt;
}

tarnel::m4v::FrameRate timingRate(const DemuxState& state) {
    return capsRate(state).value_or(tarnel::m4v::FrameRate{kFallbackFrameRate, 1});
}

GstClockTime pictureTimes(const DemuxState& state, uint64_t pictures) {
    tarnel::m4v::FrameRate rate = timingRate(state);
    return gst_util_uint64_scale(pictures, GST_SECOND * guint64(rate.den), guint64(rate.num));
}

// In a stream with B-pictures every time is one picture later than its
// display position, so that no decode time is ahead of its picture's.
uint64_t reorderDelay(const DemuxState& state) { return state.vol && !state.vol->lowDelay ? 1 : 0; }

void sendVideoCaps(TarnelDemux* self, const tarnel::m4v::VolHeader& vol, const guint8* config, gsize configBytes) {
    GstPad* pad = self->pads->ensure(StreamPads::Video);
    std::optional<tarnel::m4v::FrameRate> rate = capsRate(*self->state);
    GstBuffer* codecData = gst_buffer_new_memdup(config, configBytes);
    GstCaps* caps = gst_caps_new_simple(
        "video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE, "parsed", G_TYPE_BOOLEAN,
        TRUE, "width", G_TYPE_INT, vol.width, "height", G_TYPE_INT, vol.height, "framerate", GST_TYPE_FRACTION,
        rate ? gint(rate->num) : 0, rate ? gint(rate->den) : 1, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
    gst_buffer_unref(codecData);
    gst_pad_set_caps(pad, caps);
    gst_caps_unref(caps);
}

GstFlowReturn pushPicture(TarnelDemux* self, const CodedPicture& picture, uint64_t displayIndex) {
    const DemuxState& state = *self->state;
    const uint64_t delay = reorderDelay(state);
    GST_BUFFER_PTS(picture.buffer) = pictureTimes(state, displayIndex + delay);
    GST_BUFFER_DTS(picture.buffer) = pictureTimes(state, picture.decodeIndex);
    GST_BUFFER_DURATION(picture.buffer) = pictureTimes(state, 1);
    return self->pads->push(StreamPads::Video, picture.buffer);
}

// Pushes the waiting reference and its B-pictures: the reference shows
// after all of them.
GstFlowReturn pushWaiting(TarnelDemux* self) {
    DemuxState& state = *self->state;
    GstFlowReturn flow = GST_FLOW_OK;
    const uint64_t bPictures = state.waiting.empty() ? 0 : state.waiting.size() - 1;
    for (const CodedPicture& picture : state.waiting) {
        const uint64_t display = picture.reference ? picture.decodeIndex + bPictures : picture.decodeIndex - 1;
        GstFlowReturn pushed = pushPicture(self, picture, display);
        if (flow == GST_FLOW_OK) flow = pushed;
    }
    state.waiting.clear();
    return flow;
}

void dropWaiting(DemuxState& state) {
    for (const CodedPicture& picture : state.waiting) gst_buffer_unref(picture.buffer);
    state.waiting.clear();
}

GstFlowReturn takePicture(TarnelDemux* self, const guint8* data, gsize size, tarnel::m4v::VopType type) {
    DemuxState& state = *self->state;
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    if (type != tarnel::m4v::VopType::I) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    CodedPicture picture{buffer, type != tarnel::m4v::VopType::B, state.coded};
    if (!picture.reference && state.waiting.empty()) {  // a B-picture without its references
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    ++state.coded;
    if (!reorderDelay(state)) return pushPicture(self, picture, picture.decodeIndex);
    GstFlowReturn flow = picture.reference ? pushWaiting(self) : GST_FLOW_OK;
    state.waiting.push_back(picture);
    return flow;
}

// `flow`: the packet's flow so far, the last push's.
GstFlowReturn takeVideo(TarnelDemux* self, const guint8* video, gsize size, GstFlowReturn flow) {
    DemuxState& state = *self->state;
    tarnel::m4v::PayloadScan scan = tarnel::m4v::scanPayload(video, size, state.vol);
    // Streams repeat their VOL; only a first one or one of another size is news.
    if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0 &&
        (!state.vol || scan.vol->width != state.vol->width || scan.vol->height != state.vol->height)) {
        const gsize configBytes = scan.vops.empty() ? size : scan.vops.front().offset;
        if (state.vol) pushWaiting(self);
        state.vol = scan.vol;
        sendVideoCaps(self, *scan.vol, video, configBytes);
        state.videoCapsSent = true;
    }
    if (!state.videoCapsSent) {
        if (!scan.vops.empty()) GST_DEBUG_OBJECT(self, "video ahead of the first VOL dropped");
        return flow;
    }
    for (const tarnel::m4v::Unit& unit : tarnel::m4v::splitPictures(video, size)) {
        tarnel::m4v::PayloadScan unitScan = tarnel::m4v::scanPayload(video + unit.begin, unit.end - unit.begin, state.vol);
        if (unitScan.vops.empty()) continue;
        flow = takePicture(self, video + unit.begin, unit.end - unit.begin, unitScan.vops.front().type);
    }
    return flow;
}

void sendAudioCaps(TarnelDemux* self, const tarnel::AudioCodecInfo& codec) {
    GstPad* pad = self->pads->ensure(StreamPads::Audio);
    GstCaps* caps = nullptr;
    switch (codec.code) {
        case kAudioCodecMulaw:
            caps = gst_caps_from_string("audio/x-mulaw, rate = (int) 8000, channels = (int) 1");
            break;
        case kAudioCodecLayer2:
            caps = gst_caps_from_string("audio/mpeg, mpegversion = (int) 1, layer = (int) 2, rate = (int) 16000, "
                                        "channels = (int) 1, parsed = (boolean) true");
            break;
        default:
            caps = gst_caps_from_string(TARNEL_G721_CAPS);
            break;
    }
    gst_pad_set_caps(pad, caps);
    gst_caps_unref(caps);
}

// The packet's audio as its codec's bytes: chunk prefixes left out, and,
// for the block codecs, each chunk's one block (a shorter chunk holds none).
GstFlowReturn takeAudio(TarnelDemux* self, const guint8* data, const tarnel::PacketHeader& header,
                        GstClockTime packetTime) {
    DemuxState& state = *self->state;
    const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(header.audioCodec);
    const int chunks = header.leadingChunks + header.trailingChunks;
    if (!codec || chunks == 0) return GST_FLOW_OK;
    const gsize skip = header.prefixed() ? kChunkPrefixBytes : 0;
    const gsize audioBytes = header.chunkAudioBytes();
    const bool blocks = codec->code != kAudioCodecMulaw;
    if (blocks && audioBytes < codec->chunkAudioBytes) return GST_FLOW_OK;
    const gsize take = blocks ? codec->chunkAudioBytes : audioBytes;
    std::vector<guint8> bytes;
    uint64_t samples = 0;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int64_t offset = chunk < header.leadingChunks
                                   ? kPacketHeaderBytes + int64_t(chunk) * header.chunkSize
                                   : header.videoOffset() + header.videoLength +
                                         int64_t(chunk - header.leadingChunks) * header.chunkSize;
        const guint8* audio = data + offset + skip;
        bytes.insert(bytes.end(), audio, audio + take);
        samples += uint64_t(tarnel::samplesInChunk(*codec, take));
    }
    if (bytes.empty()) return GST_FLOW_OK;
    if (state.audioCodec != codec->code) {
        // A new codec goes on where the old one's samples ended.
        state.audioBase = state.audioCodec ? state.audioBase + gst_util_uint64_scale(state.audioSamples, GST_SECOND,
                                                                                     guint64(tarnel::audioCodecByCode(*state.audioCodec)->sampleRate))
                                           : packetTime;
        state.audioSamples = 0;
        state.audioCodec = codec->code;
        sendAudioCaps(self, *codec);
    }
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    const guint64 rate = guint64(codec->sampleRate);
    GST_BUFFER_PTS(buffer) = state.audioBase + gst_util_uint64_scale(state.audioSamples, GST_SECOND, rate);
    state.audioSamples += samples;
    GST_BUFFER_DURATION(buffer) =
        state.audioBase + gst_util_uint64_scale(state.audioSamples, GST_SECOND, rate) - GST_BUFFER_PTS(buffer);
    return self->pads->push(StreamPads::Audio, buffer);
}

GstFlowReturn demuxPacket(TarnelDemux* self, const guint8* data, gsize size) {
    DemuxState& state = *self->state;
    if (size < gsize(kPacketHeaderBytes)) return GST_FLOW_OK;
    tarnel::PacketHeader header = tarnel::parsePacketHeader(data);
    if (tarnel::packetLayoutProblem(header) || header.length < 0 || gsize(header.length) > size) {
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("Packet skipped: its chunks or video do not fit its %" G_GSIZE_FORMAT
                                                  " bytes", size),
                            (nullptr));
        return GST_FLOW_OK;
    }
    // Audio is timed from its packet: at the picture its packet starts.
    const GstClockTime packetTime = pictureTimes(state, std::max(state.coded, reorderDelay(state)));
    GstFlowReturn flow = takeAudio(self, data, header, packetTime);
    return takeVideo(self, data + header.videoOffset(), gsize(header.videoLength), flow);
}

GstFlowReturn demuxChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    TarnelDemux* self = TARNEL_DEMUX(parent);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    GstFlowReturn flow = demuxPacket(self, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return flow;
}

void resetState(TarnelDemux* self) {
    dropWaiting(*self->state);
    *self->state = DemuxState{};
    self->state->fileRate = self->fileRate;
    self->pads->resetFlows();
}

gboolean demuxSinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    TarnelDemux* self = TARNEL_DEMUX(parent);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START:
            self->pads->takeStreamStart(event);
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_CAPS: {
            GstCaps* caps;
            gst_event_parse_caps(event, &caps);
            gint num, den;
            if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den))
                self->state->fileRate = self->fileRate = tarnel::m4v::FrameRate{num, den};
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_SEGMENT: {
            GstSegment segment;
            gst_event_copy_segment(event, &segment);
            self->pads->takeSegment(segment);
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_EOS:
            pushWaiting(self);
            self->pads->pushDueSegments();
            self->pads->finish();
            if (!self->pads->any()) {
                GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("The stream holds no video and no audio"), (nullptr));
                gst_event_unref(event);
                return FALSE;
            }
            break;
        case GST_EVENT_FLUSH_STOP:
            resetState(self);
            break;
        default:
            break;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn demuxChangeState(GstElement* element, GstStateChange transition) {
    TarnelDemux* self = TARNEL_DEMUX(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        self->fileRate.reset();
        resetState(self);
    }
    GstStateChangeReturn result = GST_ELEMENT_CLASS(tarnel_demux_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        resetState(self);
        self->pads->remove();
    }
    return result;
}

void demuxFinalize(GObject* object) {
    TarnelDemux* self = TARNEL_DEMUX(object);
    dropWaiting(*self->state);
    delete self->state;
    delete self->pads;
    G_OBJECT_CLASS(tarnel_demux_parent_class)->finalize(object);
}

}  // namespace

static void tarnel_demux_class_init(TarnelDemuxClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(tarnel_demux_debug, "tarneldemux", 0, "Tarnel media packet demuxer");
    objectClass->finalize = demuxFinalize;
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &videoTemplate);
    gst_element_class_add_static_pad_template(elementClass, &audioTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "Tarnel media packet demuxer", "Codec/Demuxer",
        "Splits Tarnel media packets into their MPEG-4 Part 2 video (one coded picture per buffer, the VOL as "
        "codec_data) and their mu-law, MPEG audio Layer II or G.721 audio, without decoding",
        "Tarnel developers");
    gst_element_class_add_static_metadata(elementClass, GST_ELEMENT_METADATA_DOC_URI, "docs/gstreamer.md");
    elementClass->change_state = demuxChangeState;
}

static void tarnel_demux_init(TarnelDemux* self) {
    self->sinkPad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sinkPad, demuxChain);
    gst_pad_set_event_function(self->sinkPad, demuxSinkEvent);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkPad);
    self->pads = new StreamPads(GST_ELEMENT(self), &videoTemplate, &audioTemplate);
    self->state = new DemuxState;
    new (&self->fileRate) std::optional<tarnel::m4v::FrameRate>();
}
