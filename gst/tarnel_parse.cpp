#include "tarnel_parse.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "packet_caps.h"
#include "packet_index.h"

GST_DEBUG_CATEGORY_STATIC(tarnel_parse_debug);
#define GST_CAT_DEFAULT tarnel_parse_debug

// GObject allocates this struct zeroed and runs no C++ constructors or destructors. Members of
// class type therefore need placement new in tarnel_parse_init, and one with a non-trivial
// destructor would need destroying in parseFinalize.
struct _TarnelParse {
    GstBaseParse parent;
    // Streaming-thread state, reset by start().
    bool inSync;
    int width;  // 0 until a VOL gives the size
    int height;
    // Empty until a packet that has audio chunks names a codec known to audioCodecByCode; other
    // codes are not stored.
    std::optional<uint8_t> audioCodec;
    bool capsSent;
    bool indexed;  // the index is built, or cannot be (no pull mode)
    // Owned by the element: made in tarnel_parse_init, deleted in parseFinalize, and kept across
    // start and stop.
    tarnel_gst::PacketIndex* index;
    std::atomic<bool> indexReady;  // seeks read the index from other threads once it is built
    guint64 skippedBytes;  // read by the property from other threads
};

G_DEFINE_TYPE(TarnelParse, tarnel_parse, GST_TYPE_BASE_PARSE)

enum { PROP_0, PROP_SKIPPED_BYTES };

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TARNEL_STREAM_MEDIA_TYPE));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(TARNEL_PACKET_MEDIA_TYPE));

// The bytes of a video payload ahead of its first VOP start code, where
// its VOL is, as the index reads them: the rest need not be scanned.
gsize videoHeadBytes(const guint8* video, gsize size) {
    static constexpr guint8 kVopStart[] = {0, 0, 1, tarnel::m4v::kVopStartCode};
    return gsize(std::search(video, video + size, std::begin(kVopStart), std::end(kVopStart)) - video);
}

void updateCaps(TarnelParse* self, const tarnel::PacketHeader& header, const guint8* packet) {
    bool changed = !self->capsSent;
    const guint8* video = packet + header.videoOffset();
    auto scan = tarnel::m4v::scanPayload(video, videoHeadBytes(video, gsize(header.videoLength)), std::nullopt);
    if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0 &&
        (scan.vol->width != self->width || scan.vol->height != self->height)) {
        self->width = scan.vol->width;
        self->height = scan.vol->height;
        changed = true;
    }
    if (header.leadingChunks + header.trailingChunks > 0 && tarnel::audioCodecByCode(header.audioCodec) &&
        self->audioCodec != header.audioCodec) {
        self->audioCodec = header.audioCodec;
        changed = true;
    }
    if (!changed) return;
    GstCaps* caps = gst_caps_new_empty_simple(TARNEL_PACKET_MEDIA_TYPE);
    if (self->width > 0) gst_caps_set_simple(caps, "width", G_TYPE_INT, self->width, "height", G_TYPE_INT, self->height, nullptr);
    if (self->audioCodec)
        gst_caps_set_simple(caps, "audio-codec", G_TYPE_STRING, tarnel::audioCodecByCode(*self->audioCodec)->name,
                            nullptr);
    // From the index, what the whole file holds.
    if (self->indexReady) {
        gst_caps_set_simple(caps, "video", G_TYPE_BOOLEAN, gboolean(self->index->hasVideo()), "audio", G_TYPE_BOOLEAN,
                            gboolean(self->index->hasAudio()), nullptr);
        // Where each medium ends, so that its pad ends there rather than wait.
        if (auto last = self->index->lastVideoPacket())
            gst_caps_set_simple(caps, "video-ends-after", G_TYPE_UINT64, guint64(*last), nullptr);
        if (auto last = self->index->lastAudioPacket())
            gst_caps_set_simple(caps, "audio-ends-after", G_TYPE_UINT64, guint64(*last), nullptr);
        const auto& rate = self->index->frameRate();
        if (self->index->hasVideo())
            gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, rate ? gint(rate->num) : 0,
                                rate ? gint(rate->den) : 1, nullptr);
    }
    gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(self), caps);
    gst_caps_unref(caps);
    self->capsSent = true;
}

// Each start begins in sync, so damage at the very beginning of a stream is reported too. Clearing
// `indexed` makes the first parseHandleFrame try the index again, as the new source may be in
// another scheduling mode.
gboolean parseStart(GstBaseParse* parse) {
    TarnelParse* self = TARNEL_PARSE(parse);
    self->inSync = true;
    self->width = self->height = 0;
    self->audioCodec.reset();
    self->capsSent = false;
    self->indexed = false;
    self->indexReady = false;
    GST_OBJECT_LOCK(self);
    self->skippedBytes = 0;
    GST_OBJECT_UNLOCK(self);
    gst_base_parse_set_min_frame_size(parse, kPacketHeaderBytes);
    return TRUE;
}

// Drops `bytes` that belong to no packet; the first drop after packets
// in sync is reported on the bus.
void skip(TarnelParse* self, GstBaseParseFrame* frame, gsize bytes, const std::string& why, gint* skipsize) {
    // The warning is posted before `inSync` is cleared, so a damaged stretch dropped in several
    // steps gives one warning, while `skippedBytes` grows with each step.
    if (self->inSync)
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("Packet stream damaged at byte %" G_GUINT64_FORMAT ": %s",
                                                 frame->offset, why.c_str()),
                            ("skipping to the next plausible packet header"));
    self->inSync = false;
    GST_OBJECT_LOCK(self);
    self->skippedBytes += bytes;
    GST_OBJECT_UNLOCK(self);
    // An earlier NeedMore may have raised the minimum for a packet that turned out to be none; the
    // search goes on with as little as one header.
    gst_base_parse_set_min_frame_size(GST_BASE_PARSE(self), kPacketHeaderBytes);
    *skipsize = gint(bytes);
}

// The index reads a packet's header and the head of its video, which lie
// close together and close to the next packet's in a small picture: they
// come out of a window of this many bytes, read at once, rather than
// from a read (and a seek) each.
constexpr size_t kIndexWindowBytes = 64 * 1024;

// In a file read in pull mode: the index gives the duration, the I-VOPs to
// seek to, and each packet's time.
void buildIndex(TarnelParse* self) {
    self->indexed = true;
    GstPad* sink = GST_BASE_PARSE_SINK_PAD(self);
    if (GST_PAD_MODE(sink) != GST_PAD_MODE_PULL) return;
    guint64 bytesRead = 0;
    gint64 fileSize = -1;
    if (!gst_pad_peer_query_duration(sink, GST_FORMAT_BYTES, &fileSize) || fileSize < 0) fileSize = G_MAXINT64;
    // The window is read in place, mapped, not copied out.
    uint64_t windowOffset = 0;
    GstBuffer* window = nullptr;
    GstMapInfo map{};
    auto releaseWindow = [&] {
        if (!window) return;
        gst_buffer_unmap(window, &map);
        gst_buffer_unref(window);
        window = nullptr;
        map = GstMapInfo{};
    };
    self->index->build([&](uint64_t offset, size_t size, std::vector<uint8_t>& bytes) {
        if (offset < windowOffset || offset + size > windowOffset + map.size) {
            releaseWindow();
            GstBuffer* buffer = nullptr;
            if (gst_pad_pull_range(sink, offset, guint(std::max(size, kIndexWindowBytes)), &buffer) != GST_FLOW_OK)
                return false;
            if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                gst_buffer_unref(buffer);
                return false;
            }
            window = buffer;
            windowOffset = offset;
            bytesRead += map.size;
        }
        // Short only at the end of the file, as a read of its own would be.
        const guint8* begin = map.data + (offset - windowOffset);
        bytes.assign(begin, begin + std::min(size, size_t(map.size - (offset - windowOffset))));
        return true;
    }, uint64_t(fileSize));
    releaseWindow();
    GstBaseParse* parse = GST_BASE_PARSE(self);
    for (const auto& intra : self->index->intras())
        gst_base_parse_add_index_entry(parse, intra.offset, intra.time, TRUE, TRUE);
    if (auto duration = self->index->duration()) gst_base_parse_set_duration(parse, GST_FORMAT_TIME, *duration, 0);
    self->indexReady = true;
    GST_INFO_OBJECT(self, "indexed %zu packets, %zu I-VOPs, %" G_GUINT64_FORMAT " damaged bytes, reading %" G_GUINT64_FORMAT
                    " bytes", self->index->packets().size(), self->index->intras().size(), self->index->skippedBytes(),
                    bytesRead);
}

GstFlowReturn parseHandleFrame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize) {
    TarnelParse* self = TARNEL_PARSE(parse);
    // Runs before any caps are sent, so the first caps already hold what the index knows.
    if (!self->indexed) buildIndex(self);
    // While draining, no more bytes will follow, so examineBytes has to know that what it sees is
    // the end of the data.
    const bool draining = GST_BASE_PARSE_DRAINING(parse);
    GstMapInfo map;
    if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    const guint8* data = map.data;
    const gsize size = map.size;

    tarnel::SyncStep step = tarnel::examineBytes(data, size, self->inSync, draining);
    switch (step.kind) {
        case tarnel::SyncStep::Skip:
            skip(self, frame, step.bytes, step.reason, skipsize);
            break;
        case tarnel::SyncStep::NeedMore:
            // The base class calls again once this many bytes are there, which saves examining the
            // same incomplete packet at each small piece of input.
            gst_base_parse_set_min_frame_size(parse, guint(step.bytes));
            break;
        case tarnel::SyncStep::Packet:
            // The first packet after damage is a discontinuity.
            if (!self->inSync) GST_BUFFER_FLAG_SET(frame->buffer, GST_BUFFER_FLAG_DISCONT);
            // Must follow the discontinuity test above, which still needs the old value.
            self->inSync = true;
            // Takes back the size a NeedMore asked for. After a 5000-byte packet, a 400-byte one
            // would otherwise wait until 5000 bytes had gathered.
            gst_base_parse_set_min_frame_size(parse, kPacketHeaderBytes);
            // Caps go out before the packet they describe, and while the buffer is still mapped,
            // as `data` is read here.
            updateCaps(self, tarnel::parsePacketHeader(data), data);
            // Packets are looked up by their byte offset in the file, so times stay right after a
            // seek. Where the index has no entry, the timestamp and flags are left as they are.
            if (const auto* indexed = self->index->packetAt(frame->offset)) {
                GST_BUFFER_PTS(frame->buffer) = indexed->time;
                if (!indexed->intra) GST_BUFFER_FLAG_SET(frame->buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            }
            // Unmapped before finishing, since gst_base_parse_finish_frame takes over the frame's
            // buffer.
            gst_buffer_unmap(frame->buffer, &map);
            return gst_base_parse_finish_frame(parse, frame, gint(step.bytes));
    }
    gst_buffer_unmap(frame->buffer, &map);
    return GST_FLOW_OK;  // bytes skipped, or more data needed
}

// A key-unit seek in time lands on an I-VOP of the index: the one at or
// before the target, or after it or the nearest as the snap flags ask. It
// goes on as an accurate seek to that I-VOP's time, so the segment starts
// with its picture.
GstEvent* snapToIntra(TarnelParse* self, GstEvent* seek) {
    // Takes ownership of `seek` and returns an event the caller owns: the same one when no
    // snapping applies, otherwise a replacement, with the original released.
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType startType, stopType;
    gint64 start, stop;
    gst_event_parse_seek(seek, &rate, &format, &flags, &startType, &start, &stopType, &stop);
    // Checked before the index is touched, since the streaming thread may still be building it.
    if (!self->indexReady) return seek;
    const auto& intras = self->index->intras();
    if (format != GST_FORMAT_TIME || !(flags & GST_SEEK_FLAG_KEY_UNIT) || startType != GST_SEEK_TYPE_SET ||
        start < 0 || intras.empty())
        return seek;
    // Finds the first I-VOP later than the target, which needs the entries in ascending time. With
    // I-VOPs at 0, 2 and 4 s and a target of 3.5 s, `before` is 2 s and `next` is 4 s; a target of
    // exactly 2 s keeps 2 s as `before`.
    auto after = std::upper_bound(intras.begin(), intras.end(), uint64_t(start),
                                  [](uint64_t time, const auto& intra) { return time < intra.time; });
    // At the ends both pointers meet: a target ahead of the first I-VOP gives the first for both,
    // one past the last gives the last. The unsigned differences below then pick the same time
    // whichever way they compare.
    const auto* before = after == intras.begin() ? &intras.front() : &*(after - 1);
    const auto* next = after == intras.end() ? before : &*after;
    uint64_t snapped = before->time;
    // The nearest flag is the before and after flags together, so "after" counts only without
    // "before". For 3.5 s between 2 and 4 s, nearest compares 1.5 s with 0.5 s and takes 4 s; a
    // tie at 3 s goes to the earlier one.
    if ((flags & GST_SEEK_FLAG_SNAP_AFTER) && !(flags & GST_SEEK_FLAG_SNAP_BEFORE))
        snapped = next->time;
    else if ((flags & GST_SEEK_FLAG_SNAP_NEAREST) == GST_SEEK_FLAG_SNAP_NEAREST)
        snapped = uint64_t(start) - before->time <= next->time - uint64_t(start) ? before->time : next->time;
    GST_DEBUG_OBJECT(self, "key-unit seek to %" GST_TIME_FORMAT " lands on the I-VOP at %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(start), GST_TIME_ARGS(snapped));
    const auto accurate = GstSeekFlags((flags & ~(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST)) |
                                       GST_SEEK_FLAG_ACCURATE);
    GstEvent* snappedSeek = gst_event_new_seek(rate, format, accurate, startType, gint64(snapped), stopType, stop);
    // The sequence number ties the events and messages that follow to the application's own seek,
    // so the replacement has to carry it on.
    gst_event_set_seqnum(snappedSeek, gst_event_get_seqnum(seek));
    gst_event_unref(seek);
    return snappedSeek;
}

gboolean parseSrcEvent(GstBaseParse* parse, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) event = snapToIntra(TARNEL_PARSE(parse), event);
    // The parent class does the seeking itself and handles the other events, so each event has to
    // be passed on; it also takes ownership.
    return GST_BASE_PARSE_CLASS(tarnel_parse_parent_class)->src_event(parse, event);
}

void parseGetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
    TarnelParse* self = TARNEL_PARSE(object);
    switch (id) {
        case PROP_SKIPPED_BYTES:
            // The lock pairs with the one in skip(), so a reader on another thread gets a whole
            // 64-bit value.
            GST_OBJECT_LOCK(self);
            g_value_set_uint64(value, self->skippedBytes);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
}

void parseFinalize(GObject* object) {
    // The optional and the atomic are trivially destructible, so the index is the one member to
    // free. It goes before the parent's finalize, after which the instance must not be used.
    delete TARNEL_PARSE(object)->index;
    G_OBJECT_CLASS(tarnel_parse_parent_class)->finalize(object);
}

}  // namespace

static void tarnel_parse_class_init(TarnelParseClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseParseClass* parseClass = GST_BASE_PARSE_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(tarnel_parse_debug, "tarnelparse", 0, "Tarnel packet stream parser");

    objectClass->get_property = parseGetProperty;
    objectClass->finalize = parseFinalize;
    g_object_class_install_property(
        objectClass, PROP_SKIPPED_BYTES,
        g_param_spec_uint64("skipped-bytes", "Skipped bytes",
                            "Bytes dropped because they belong to no plausible packet", 0, G_MAXUINT64, 0,
                            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "Tarnel packet stream parser", "Codec/Parser",
        "Cuts a Tarnel packet stream into whole media packets by their headers' lengths; skips damaged "
        "bytes to the next plausible header with a warning",
        "Tarnel developers");
    gst_element_class_add_static_metadata(elementClass, GST_ELEMENT_METADATA_DOC_URI, "docs/gstreamer.md");
    parseClass->start = parseStart;
    parseClass->handle_frame = parseHandleFrame;
    parseClass->src_event = parseSrcEvent;
}

static void tarnel_parse_init(TarnelParse* self) {
    self->inSync = true;
    self->width = self->height = 0;
    // Begins the member's lifetime in the raw memory; assigning to an object that was never
    // constructed would be undefined.
    new (&self->audioCodec) std::optional<uint8_t>();
    self->capsSent = false;
    self->indexed = false;
    self->index = new tarnel_gst::PacketIndex;
    new (&self->indexReady) std::atomic<bool>(false);
    self->skippedBytes = 0;
}
