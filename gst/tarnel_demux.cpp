#include "tarnel_demux.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include "media_probe.h"
#include "packet_caps.h"
#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_loss.h"
#include "stream_clock.h"
#include "stream_pads.h"

GST_DEBUG_CATEGORY_STATIC(tarnel_demux_debug);
#define GST_CAT_DEFAULT tarnel_demux_debug

namespace {

using tarnel_gst::StreamPads;

// As tarneldec times them when the VOL gives no rate.
constexpr int kFallbackFrameRate = 25;

// What the streaming thread keeps. The VOL and the caps stay across a
// flush: after a seek the pictures go on with them.
struct DemuxState {
    std::optional<tarnel::m4v::FrameRate> fileRate;  // the parser's, from its index of the file
    std::optional<tarnel::m4v::VolHeader> vol;
    bool videoCapsSent = false;
    std::optional<uint8_t> audioCodec;  // of the audio caps sent

    // Reset by a flush. Each VOP is timed by itself (PictureClock), in
    // display order; with B-pictures all times are one picture later, so
    // that the first reference's decode time is not before the start.
    tarnel::PictureClock vopClock;
    tarnel_gst::StreamClock clock;
    uint64_t packets = 0;
    uint64_t pictures = 0;
    bool reorderDelayed = false;
    // Since the start or the seek: a picture whose reference is not there
    // is left out, as tarneldec leaves it out.
    tarnel::ReferenceChain references;
    GstClockTime previousReferencePts = GST_CLOCK_TIME_NONE;
    GstClockTime lastDts = 0;
    tarnel_gst::MediaProbe probe;
};

}  // namespace

struct _TarnelDemux {
    GstElement parent;
    GstPad* sinkPad;
    StreamPads* pads;
    DemuxState* state;  // streaming thread
    std::optional<tarnel::m4v::FrameRate> fileRate;  // from the caps, kept across flushes
    bool mediaKnown;  // upstream tells whether the stream holds video and audio
    bool packetCaps;  // upstream announced whole packets
    TarnelTagUnit tagUnit;  // under the object lock
};

G_DEFINE_TYPE(TarnelDemux, tarnel_demux, GST_TYPE_ELEMENT)

enum { PROP_0, PROP_TAG_UNIT };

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

GstClockTime pictureInterval(const DemuxState& state) {
    tarnel::m4v::FrameRate rate = capsRate(state).value_or(tarnel::m4v::FrameRate{kFallbackFrameRate, 1});
    return gst_util_uint64_scale(GST_SECOND, guint64(rate.den), guint64(rate.num));
}

TarnelTagUnit tagUnit(TarnelDemux* self) {
    GST_OBJECT_LOCK(self);
    const TarnelTagUnit unit = self->tagUnit;
    GST_OBJECT_UNLOCK(self);
    return unit;
}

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

// What to do when downstream of a pad takes none of its caps, as a muxer
// refuses a codec its container does not carry.
const char* wayOut(const DemuxState& state, StreamPads::Kind kind) {
    if (kind == StreamPads::Video)
        return "Downstream takes no MPEG-4 Part 2 video from tarneldemux: decode it with tarneldec (or "
               "avdec_mpeg4 after tarneldemux), or record to a container that carries it (matroskamux, mp4mux)";
    switch (state.audioCodec.value_or(kAudioCodecMulaw)) {
        case kAudioCodecMulaw:
            return "Downstream takes no mu-law audio from tarneldemux (MP4 carries none): record to Matroska "
                   "(matroskamux), or decode it with tarneldec";
        case kAudioCodecLayer2:
            return "Downstream takes no MPEG audio Layer II from tarneldemux: record to a container that carries "
                   "it (matroskamux, mp4mux), or decode it with tarneldec";
        default:
            return "Downstream takes no G.721 audio from tarneldemux (no container carries the library's G.721): "
                   "decode it with tarnelg721dec (d.audio ! tarnelg721dec ! audioconvert ! ...), or decode the "
                   "stream with tarneldec";
    }
}

// Pushes on the pad; caps downstream refused end the stream with an error
// naming the way out, not only not-negotiated.
GstFlowReturn pushTo(TarnelDemux* self, StreamPads::Kind kind, GstBuffer* buffer) {
    const GstFlowReturn flow = self->pads->push(kind, buffer);
    if (flow == GST_FLOW_NOT_NEGOTIATED) {
        GstCaps* caps = gst_pad_get_current_caps(self->pads->pad(kind));
        gchar* text = caps ? gst_caps_to_string(caps) : g_strdup("none");
        gchar* debug = g_strdup_printf("refused caps: %s", text);
        TARNEL_STREAM_ERROR(self, FORMAT, wayOut(*self->state, kind), debug);
        g_free(debug);
        g_free(text);
        if (caps) gst_caps_unref(caps);
    }
    return flow;
}

// A coded picture of the packet, with its VOP's display time and the
// audio before the packet.
struct CodedPicture {
    const guint8* data;
    gsize size;
    tarnel::m4v::VopType type;
    tarnel::StreamTime time;
    tarnel::StreamTime audioBefore;
};

// PTS is the VOP's display time. A picture decodes when the one shown
// before it in a B-picture stream is due: a B-picture at its own time, a
// reference at the previous reference's.
GstFlowReturn pushPicture(TarnelDemux* self, TarnelTagUnit unit, const CodedPicture& picture) {
    DemuxState& state = *self->state;
    const bool reference = picture.type != tarnel::m4v::VopType::B;
    GstBuffer* buffer = gst_buffer_new_memdup(picture.data, picture.size);
    if (picture.type != tarnel::m4v::VopType::I) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const bool discont = state.clock.takeVideoDiscont();
    if (state.pictures++ == 0 || discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    const GstClockTime interval = pictureInterval(state);
    const GstClockTime pts = state.clock.pictureTime(unit, picture.time, picture.audioBefore);
    GstClockTime dts = pts;
    if (reference && !state.vol->lowDelay)
        dts = GST_CLOCK_TIME_IS_VALID(state.previousReferencePts) ? state.previousReferencePts
                                                                  : (pts > interval ? pts - interval : 0);
    dts = std::min(std::max(dts, state.lastDts), pts);  // after damage, times may go back
    if (reference) state.previousReferencePts = pts;
    state.lastDts = dts;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GST_BUFFER_DURATION(buffer) = interval;
    // Audio that starts later starts with the picture shown at this step.
    state.clock.pictureEnds(dts + interval);
    return pushTo(self, StreamPads::Video, buffer);
}

// The packet's coded pictures, each timed; the VOL, if new, sets the caps.
std::vector<CodedPicture> takeVideo(TarnelDemux* self, const guint8* video, gsize size,
                                    const tarnel::StreamTime& audioBefore) {
    DemuxState& state = *self->state;
    std::vector<CodedPicture> pictures;
    tarnel::m4v::PayloadScan scan = tarnel::m4v::scanPayload(video, size, state.vol);
    // Streams repeat their VOL; only a first one or one of another size is news.
    if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0 &&
        (!state.vol || scan.vol->width != state.vol->width || scan.vol->height != state.vol->height)) {
        const tarnel::m4v::Unit config = tarnel::m4v::configHeaders(scan, size);
        state.vol = scan.vol;
        sendVideoCaps(self, *scan.vol, video + config.begin, config.end - config.begin);
        state.videoCapsSent = true;
    }
    if (!state.videoCapsSent) {
        if (!scan.vops.empty()) GST_DEBUG_OBJECT(self, "video ahead of the first VOL dropped");
        return pictures;
    }
    if (!state.reorderDelayed && !state.vol->lowDelay) {
        state.clock.delay(pictureInterval(state));
        state.reorderDelayed = true;
    }
    for (const tarnel::m4v::Unit& unit : tarnel::m4v::splitPictures(video, size)) {
        tarnel::m4v::PayloadScan unitScan = tarnel::m4v::scanPayload(video + unit.begin, unit.end - unit.begin, state.vol);
        if (unitScan.vops.empty()) continue;
        const tarnel::m4v::Vop& vop = unitScan.vops.front();
        const tarnel::StreamTime time = state.vopClock.follow(vop, *state.vol);
        // A not-coded VOP gives no new picture (in packed streams it only
        // holds the place of the B-picture packed ahead of it).
        if (vop.type != tarnel::m4v::VopType::NotCoded &&
            state.references.follow(vop.type) != tarnel::PictureState::Missing)
            pictures.push_back({video + unit.begin, unit.end - unit.begin, vop.type, time, audioBefore});
    }
    return pictures;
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

// The packet's audio codec, if it carries audio the demuxer gives: for
// the block codecs, a chunk holds one block or nothing.
const tarnel::AudioCodecInfo* audioOf(const tarnel::PacketHeader& header) {
    const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(header.audioCodec);
    if (!codec || header.leadingChunks + header.trailingChunks == 0) return nullptr;
    if (codec->code != kAudioCodecMulaw && header.chunkAudioBytes() < codec->chunkAudioBytes) return nullptr;
    if (codec->code == kAudioCodecMulaw && header.chunkAudioBytes() == 0) return nullptr;
    return codec;
}

// The packet's audio as its codec's bytes: chunk prefixes left out, and,
// for the block codecs, each chunk's one block (a shorter chunk holds none).
GstFlowReturn takeAudio(TarnelDemux* self, TarnelTagUnit unit, const guint8* data, const tarnel::PacketHeader& header) {
    DemuxState& state = *self->state;
    const tarnel::AudioCodecInfo* codec = audioOf(header);
    if (!codec) return GST_FLOW_OK;
    const gsize skip = header.prefixed() ? kChunkPrefixBytes : 0;
    const gsize audioBytes = header.chunkAudioBytes();
    const gsize take = codec->code != kAudioCodecMulaw ? codec->chunkAudioBytes : audioBytes;
    std::vector<guint8> bytes;
    uint64_t samples = 0;
    for (int chunk = 0; chunk < header.leadingChunks + header.trailingChunks; ++chunk) {
        const int64_t offset = chunk < header.leadingChunks
                                   ? kPacketHeaderBytes + int64_t(chunk) * header.chunkSize
                                   : header.videoOffset() + header.videoLength +
                                         int64_t(chunk - header.leadingChunks) * header.chunkSize;
        const guint8* audio = data + offset + skip;
        bytes.insert(bytes.end(), audio, audio + take);
        samples += uint64_t(tarnel::samplesInChunk(*codec, take));
    }
    if (state.audioCodec != codec->code) {
        state.audioCodec = codec->code;
        sendAudioCaps(self, *codec);
    }
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    const tarnel_gst::StreamClock::Span span = state.clock.audioSpan(unit, samples, codec->sampleRate);
    GST_BUFFER_PTS(buffer) = span.pts;
    GST_BUFFER_DURATION(buffer) = span.duration;
    if (state.clock.takeAudioDiscont()) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return pushTo(self, StreamPads::Audio, buffer);
}

// Audio, then the packet's pictures, as tarneldec gives them. A packet
// after damage (the parser marks it DISCONT) starts a gap.
GstFlowReturn demuxPacket(TarnelDemux* self, const guint8* data, gsize size, GstClockTime pts, bool discont) {
    DemuxState& state = *self->state;
    if (size < gsize(kPacketHeaderBytes)) return GST_FLOW_OK;
    tarnel::PacketHeader header = tarnel::parsePacketHeader(data);
    if (tarnel::packetLayoutProblem(header) || header.length < 0 || gsize(header.length) > size) {
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("Packet skipped: its chunks or video do not fit its %" G_GSIZE_FORMAT
                                                  " bytes", size),
                            (nullptr));
        return GST_FLOW_OK;
    }
    const TarnelTagUnit unit = tagUnit(self);
    // Times go on from the first packet's, which tarnelparse gives in files.
    if (state.packets == 0 && GST_CLOCK_TIME_IS_VALID(pts)) state.clock.start(pts);
    if (discont && state.packets > 0) {
        GST_INFO_OBJECT(self, "discontinuity after packet %" G_GUINT64_FORMAT, state.packets);
        state.clock.followDamage(unit);
    }
    const uint64_t index = state.packets++;
    const tarnel::StreamTime audioBefore = state.clock.audioBefore();
    state.clock.addAudio(header);
    std::vector<CodedPicture> pictures =
        takeVideo(self, data + header.videoOffset(), gsize(header.videoLength), audioBefore);
    std::optional<tarnel::StreamTime> firstTime;
    if (!pictures.empty()) firstTime = pictures.front().time;
    if (auto jump = state.clock.followPacket(unit, size_t(index), header.tag, firstTime, audioOf(header) != nullptr))
        GST_INFO_OBJECT(self, "packet %" G_GUINT64_FORMAT ": the tags jump from %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
                        " ms, both clocks follow them", index, jump->expectedMs, jump->tagMs);
    if (firstTime) state.clock.resumeAudioAt(state.clock.pictureTime(unit, *firstTime, audioBefore));
    GstFlowReturn flow = takeAudio(self, unit, data, header);
    // The last picture's flow stands for the packet's video.
    for (const CodedPicture& picture : pictures) flow = pushPicture(self, unit, picture);
    self->pads->followPacket(!pictures.empty(), audioOf(header) != nullptr);
    return flow;
}

// A live source (the relay's appsrc) may not wait for the media to show.
bool liveUpstream(TarnelDemux* self) {
    GstQuery* latency = gst_query_new_latency();
    gboolean live = FALSE;
    if (gst_pad_peer_query(self->sinkPad, latency)) gst_query_parse_latency(latency, &live, nullptr, nullptr);
    gst_query_unref(latency);
    return live;
}

// demuxPacket as the media probe hands packets on.
auto probedPacketDemuxer(TarnelDemux* self) {
    return [self](const guint8* data, gsize size, uint64_t pts, bool discont) {
        return demuxPacket(self, data, size, pts, discont);
    };
}

GstFlowReturn demuxChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    TarnelDemux* self = TARNEL_DEMUX(parent);
    GstMapInfo map;
    const GstFlowReturn mapped = tarnel_gst::mapPacketBuffer(GST_ELEMENT(self), self->packetCaps, buffer, map);
    if (mapped != GST_FLOW_OK) return mapped;
    // A medium the index shows no more of ends here, so that a seek or a
    // pause past its end prerolls.
    for (auto kind : {StreamPads::Video, StreamPads::Audio})
        if (self->pads->endsBefore(kind, GST_BUFFER_OFFSET(buffer))) self->pads->endInSegment(kind);
    tarnel_gst::MediaProbe& probe = self->state->probe;
    if (probe.deciding() && (self->mediaKnown || liveUpstream(self))) probe.skip();
    const GstFlowReturn flow = probe.feed(*self->pads, map.data, map.size, GST_BUFFER_PTS(buffer),
                                          GST_BUFFER_IS_DISCONT(buffer), probedPacketDemuxer(self));
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return flow;
}

// A flush keeps the VOL and caps; stopping forgets them too.
void resetState(TarnelDemux* self, bool keepStream) {
    DemuxState& state = *self->state;
    DemuxState fresh;
    if (keepStream) {
        fresh.vol = state.vol;
        fresh.videoCapsSent = state.videoCapsSent;
        fresh.audioCodec = state.audioCodec;
    }
    fresh.fileRate = self->fileRate;
    state = std::move(fresh);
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
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            if (gst_structure_get_fraction(structure, "framerate", &num, &den))
                self->state->fileRate = self->fileRate = tarnel::m4v::FrameRate{num, den};
            gboolean has;
            self->packetCaps = true;
            self->mediaKnown = gst_structure_has_field(structure, "video") || gst_structure_has_field(structure, "audio");
            if (gst_structure_get_boolean(structure, "video", &has)) self->pads->setLacking(StreamPads::Video, !has);
            guint64 last;
            if (gst_structure_get_uint64(structure, "video-ends-after", &last))
                self->pads->setEndsAfter(StreamPads::Video, last);
            if (gst_structure_get_uint64(structure, "audio-ends-after", &last))
                self->pads->setEndsAfter(StreamPads::Audio, last);
            if (gst_structure_get_boolean(structure, "audio", &has)) self->pads->setLacking(StreamPads::Audio, !has);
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
            self->state->probe.finish(*self->pads, probedPacketDemuxer(self));
            if (!self->pads->endStream()) {
                TARNEL_STREAM_ERROR(self, DEMUX, "The stream holds no video and no audio", nullptr);
                gst_event_unref(event);
                return FALSE;
            }
            break;
        case GST_EVENT_FLUSH_STOP:
            resetState(self, true);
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
        self->mediaKnown = false;
        self->packetCaps = false;
        resetState(self, false);
    }
    GstStateChangeReturn result = GST_ELEMENT_CLASS(tarnel_demux_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        resetState(self, false);
        self->pads->remove();
    }
    return result;
}

void demuxSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    TarnelDemux* self = TARNEL_DEMUX(object);
    if (id != PROP_TAG_UNIT) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    self->tagUnit = TarnelTagUnit(g_value_get_enum(value));
    GST_OBJECT_UNLOCK(self);
}

void demuxGetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
    TarnelDemux* self = TARNEL_DEMUX(object);
    if (id != PROP_TAG_UNIT) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_enum(value, self->tagUnit);
    GST_OBJECT_UNLOCK(self);
}

void demuxFinalize(GObject* object) {
    TarnelDemux* self = TARNEL_DEMUX(object);
    delete self->state;
    delete self->pads;
    G_OBJECT_CLASS(tarnel_demux_parent_class)->finalize(object);
}

}  // namespace

static void tarnel_demux_class_init(TarnelDemuxClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(tarnel_demux_debug, "tarneldemux", 0, "Tarnel media packet demuxer");
    objectClass->set_property = demuxSetProperty;
    objectClass->get_property = demuxGetProperty;
    objectClass->finalize = demuxFinalize;
    g_object_class_install_property(objectClass, PROP_TAG_UNIT, tarnel_tag_unit_param_spec());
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
    self->pads = new StreamPads(
        GST_ELEMENT(self), &videoTemplate, &audioTemplate,
        gst_caps_from_string("video/mpeg, mpegversion = (int) 4, systemstream = (boolean) false, parsed = (boolean) true, "
                             "width = (int) 16, height = (int) 16, framerate = (fraction) 0/1"),
        gst_caps_from_string("audio/x-mulaw, rate = (int) 8000, channels = (int) 1"));
    self->state = new DemuxState;
    new (&self->fileRate) std::optional<tarnel::m4v::FrameRate>();
    self->mediaKnown = false;
    self->packetCaps = false;
    self->tagUnit = TARNEL_TAG_UNIT_INDEX;
}
