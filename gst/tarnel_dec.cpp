#include "tarnel_dec.h"

#include <tarnel/tarnel.h>

#include <gst/audio/audio.h>
#include <gst/base/gstflowcombiner.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_size.h"
#include "stream/picture_tracker.h"
#include "media_probe.h"
#include "packet_caps.h"
#include "stream_clock.h"
#include "stream_pads.h"

GST_DEBUG_CATEGORY_STATIC(tarnel_dec_debug);
#define GST_CAT_DEFAULT tarnel_dec_debug

namespace {

using tarnel::PictureSize;

// Pictures are timed at 25 per second when the VOL gives no rate, as
// tarnel decode writes them.
constexpr int kFallbackFrameRate = 25;

// What the video pad of a stream without pictures announces.
constexpr PictureSize kAbsentVideoSize{16, 16};

// Pictures that show the caps rate when the VOL fixes none.
constexpr size_t kRateProbePictures = 8;

// What the streaming thread keeps; reset on a flush and when stopping.
struct StreamState {
    int32_t handle = -1;
    PictureSize size;  // of the instance
    tarnel::PictureTracker tracker;
    // Whether damage before a packet took packets, which corrupts the
    // pictures after it until an I-VOP (GST_BUFFER_FLAG_CORRUPTED).
    tarnel::LossWatch lossWatch;
    bool damageBefore = false;
    uint64_t packets = 0;
    uint64_t pictures = 0;
    uint32_t lastTag = 0;
    int rejectedInARow = 0;
    tarnel_gst::MediaProbe probe;

    tarnel_gst::StreamClock clock;
    // After damage, with wait-for-intra: pictures are dropped until the
    // I-VOP's (in a B-picture stream the one after the I-VOP's packet).
    bool awaitingIntra = false;
    // Set by an I-VOP's packet in a B-picture stream: the next packet's picture ends the wait.
    bool intraNext = false;

    // The caps rate, decided from the first pictures; meanwhile what the
    // pads would get waits, in order (audio too, or its sink's preroll
    // would block the pictures that decide).
    bool rateDecided = false;
    std::optional<tarnel::m4v::FrameRate> capsRate;
    // VOP times of the first pictures, from which streamFrameRate() looks for a common step.
    // Nothing is added once the rate is decided.
    std::vector<tarnel::StreamTime> probeTimes;
    // Each entry owns a reference to its buffer until StreamPads::push() takes it; the destructor
    // drops those never pushed, as after a flush.
    std::vector<std::pair<tarnel_gst::StreamPads::Kind, GstBuffer*>> held;
    size_t heldPackets = 0;

    StreamState() = default;
    // A copy would release the references in `held` and the library handle twice.
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState() {
        for (auto& [pad, buffer] : held) gst_buffer_unref(buffer);
    }
};

}  // namespace

struct _TarnelDec {
    GstElement parent;
    GstPad* sinkPad;
    tarnel_gst::StreamPads* pads;

    // Properties, under the object lock.
    int widthProperty;
    int heightProperty;
    TarnelTagUnit tagUnit;
    bool waitForIntra;
    int maxErrors;
    bool qos;
    guint64 rejectedPackets;
    guint64 droppedPictures;

    // Read by latency queries: the B-picture delay the stream has shown,
    // and whether upstream is live (then the first pictures do not wait
    // to show the rate).
    std::atomic<GstClockTime> reorderLatency;
    // Atomic because a latency query from downstream may arrive on another thread while packets
    // are being decoded.
    std::atomic<bool> liveUpstream;
    // Running time before which pictures are late, from the last QoS event.
    std::atomic<GstClockTime> qosEarliest;

    // Streaming thread only.
    StreamState* stream;
    GstBufferPool* picturePool;  // pictures of poolSize go out in its buffers
    PictureSize poolSize;
    bool mediaKnown;       // upstream tells whether the stream holds video and audio
    bool packetCaps;       // upstream announced whole packets
    std::optional<tarnel::m4v::FrameRate> upstreamRate;  // the whole file's, from the parser's index
    // The size, rate and audio rate last put in the pads' caps, compared with the new ones so that
    // a caps event goes out only on a change.
    PictureSize videoCapsSize;
    gint videoCapsRateNum;
    gint videoCapsRateDen;
    int audioCapsRate;
};

G_DEFINE_TYPE(TarnelDec, tarnel_dec, GST_TYPE_ELEMENT)

enum {
    PROP_0,
    PROP_WIDTH,
    PROP_HEIGHT,
    PROP_TAG_UNIT,
    PROP_WAIT_FOR_INTRA,
    PROP_MAX_ERRORS,
    PROP_QOS,
    PROP_REJECTED_PACKETS,
    PROP_DROPPED_PICTURES
};

// As GStreamer's video decoders count them: rejected packets in a row.
constexpr int kDefaultMaxErrors = 10;

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TARNEL_PACKET_MEDIA_TYPE));
GstStaticPadTemplate videoTemplate = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SRC, GST_PAD_SOMETIMES,
    // Even sides up to kLargestPictureSide, as the picture size rule takes them.
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 2, 8190, 2 ], "
                    "height = (int) [ 2, 8190, 2 ], framerate = (fraction) [ 0/1, MAX ], "
                    "interlace-mode = (string) progressive"));
GstStaticPadTemplate audioTemplate = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, channels = (int) 1, "
                    "rate = (int) { 8000, 16000 }"));

struct Settings {
    PictureSize fixedSize;  // known only when both properties are set
    TarnelTagUnit tagUnit;
    bool waitForIntra;
    int maxErrors;
    bool qos;
};

// Takes the properties in one go under the lock, so that a packet is handled with one consistent
// set even if the application changes them meanwhile.
Settings settings(TarnelDec* self) {
    GST_OBJECT_LOCK(self);
    Settings result{};
    // One property alone fixes nothing: with width 320 and height 0, fixedSize stays unknown and
    // the size comes from the VOL or from upstream's caps.
    if (self->widthProperty > 0 && self->heightProperty > 0) result.fixedSize = {self->widthProperty, self->heightProperty};
    result.tagUnit = self->tagUnit;
    result.waitForIntra = self->waitForIntra;
    result.maxErrors = self->maxErrors;
    result.qos = self->qos;
    GST_OBJECT_UNLOCK(self);
    return result;
}

// Can be called with no instance. Setting the handle to -1 afterwards keeps it from being released
// twice.
void releaseInstance(StreamState& stream) {
    if (stream.handle >= 0) Release(stream.handle);
    stream.handle = -1;
}

void resetStream(TarnelDec* self) {
    // The handle goes back first, because StreamState's destructor unrefs the held buffers but
    // does not release the instance. Everything that counts on `packets` being 0 starts afresh
    // with the new state: the latency query and the clock's start in decChain().
    releaseInstance(*self->stream);
    delete self->stream;
    self->stream = new StreamState;
    self->pads->resetFlows();
}

// A flushing seek starts the stream afresh on the same library instance:
// its bitstream buffer cleared, as creating one would set xvidcore up again
// and touch fresh picture memory. Another size still makes a new one.
void flushStream(TarnelDec* self) {
    const int32_t handle = std::exchange(self->stream->handle, -1);
    const PictureSize size = self->stream->size;
    resetStream(self);
    if (handle < 0) return;
    ClearBuf(handle);
    self->stream->handle = handle;
    self->stream->size = size;
}

void releasePicturePool(TarnelDec* self) {
    if (!self->picturePool) return;
    gst_buffer_pool_set_active(self->picturePool, FALSE);
    gst_object_unref(self->picturePool);
    self->picturePool = nullptr;
    self->poolSize = {};
}

// The library's I420 has rows as wide as the picture; GStreamer's may be
// padded (to 4 bytes), so such planes are copied row by row and the
// padding set to zero, others in one piece, into a buffer of the
// element's pool (one per picture size), which downstream hands back.
// The size is one the picture size rule takes: even, so each plane has
// whole rows of colour.
GstBuffer* pictureBuffer(TarnelDec* self, const DecodeOutput& output, PictureSize size) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(size.width), guint(size.height));
    if (self->poolSize != size) {
        releasePicturePool(self);
        GstBufferPool* pool = gst_video_buffer_pool_new();
        GstCaps* caps = gst_video_info_to_caps(&info);
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, guint(GST_VIDEO_INFO_SIZE(&info)), 0, 0);
        gst_caps_unref(caps);
        if (gst_buffer_pool_set_config(pool, config) && gst_buffer_pool_set_active(pool, TRUE)) {
            self->picturePool = pool;
            self->poolSize = size;
        } else {
            gst_object_unref(pool);
        }
    }
    GstBuffer* buffer = nullptr;
    if (!self->picturePool || gst_buffer_pool_acquire_buffer(self->picturePool, &buffer, nullptr) != GST_FLOW_OK)
        buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const guint8* source = output.picture;
    for (int plane = 0; plane < 3; ++plane) {
        const int columns = plane == 0 ? size.width : size.width / 2;
        const int rows = plane == 0 ? size.height : size.height / 2;
        guint8* destination = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
        if (stride == columns) {
            std::memcpy(destination, source, size_t(columns) * size_t(rows));
            source += size_t(columns) * size_t(rows);
            continue;
        }
        for (int row = 0; row < rows; ++row, source += columns) {
            std::memcpy(destination + row * stride, source, size_t(columns));
            std::memset(destination + row * stride + columns, 0, size_t(stride - columns));
        }
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

using tarnel_gst::nanoseconds;

// The rate the VOL gives on its own, if any.
std::optional<tarnel::m4v::FrameRate> volFrameRate(const StreamState& stream) {
    if (!stream.tracker.vol()) return std::nullopt;
    return tarnel::m4v::frameRate(*stream.tracker.vol());
}

// One picture's length in nanoseconds, from the caps rate, else the VOL's own, else 25 per second.
// A rate of 30000/1001 gives 33366666 ns, the fallback 40000000 ns.
GstClockTime rateInterval(const StreamState& stream) {
    tarnel::m4v::FrameRate rate = stream.capsRate.value_or(
        volFrameRate(stream).value_or(tarnel::m4v::FrameRate{kFallbackFrameRate, 1}));
    // A numerator of 0 stands for a variable rate and would make the scale below divide by zero.
    if (rate.num <= 0) rate = {kFallbackFrameRate, 1};
    return gst_util_uint64_scale(GST_SECOND, guint64(rate.den), guint64(rate.num));
}

// Sets the video caps: the VOL's fixed rate, else the one step the first
// pictures show, else 0/1 (a variable rate).
void setVideoCaps(TarnelDec* self) {
    const StreamState& stream = *self->stream;
    GstPad* pad = self->pads->ensure(tarnel_gst::StreamPads::Video);
    gint rateNum = stream.capsRate ? gint(stream.capsRate->num) : 0;
    gint rateDen = stream.capsRate ? gint(stream.capsRate->den) : 1;
    if (self->videoCapsSize == stream.size && rateNum == self->videoCapsRateNum && rateDen == self->videoCapsRateDen)
        return;
    // Progressive: a deinterlacer after it passes the pictures through.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                        stream.size.width, "height", G_TYPE_INT, stream.size.height, "framerate",
                                        GST_TYPE_FRACTION, rateNum, rateDen, "interlace-mode", G_TYPE_STRING,
                                        "progressive", nullptr);
    gst_pad_set_caps(pad, caps);
    gst_caps_unref(caps);
    self->videoCapsSize = stream.size;
    self->videoCapsRateNum = rateNum;
    self->videoCapsRateDen = rateDen;
}

// Packets that may pass while the caps rate waits for its pictures.
constexpr size_t kRateProbePackets = 64;

// Nothing waits when the parser's index gave the file's rate.
bool holding(const TarnelDec* self) {
    // Before a VOL is known nothing waits either, as there is no picture whose rate could be
    // found. Live input goes straight on, since waiting for several pictures would add delay.
    return !self->stream->rateDecided && self->stream->tracker.vol() && !self->liveUpstream && !self->upstreamRate;
}

// Decides the caps rate from the pictures so far and pushes what waited,
// in order.
GstFlowReturn releaseHeld(TarnelDec* self) {
    StreamState& stream = *self->stream;
    if (!stream.rateDecided) {
        stream.capsRate = stream.tracker.vol() ? tarnel::streamFrameRate(*stream.tracker.vol(), stream.probeTimes)
                                               : std::nullopt;
        stream.rateDecided = true;
    }
    if (self->upstreamRate) stream.capsRate = self->upstreamRate->num > 0 ? self->upstreamRate : std::nullopt;
    GstFlowReturn flow = GST_FLOW_OK;
    for (auto& [pad, buffer] : stream.held) {
        if (pad == tarnel_gst::StreamPads::Video) {
            setVideoCaps(self);
            if (!GST_BUFFER_DURATION_IS_VALID(buffer)) GST_BUFFER_DURATION(buffer) = rateInterval(stream);
        }
        flow = self->pads->push(pad, buffer);
    }
    stream.held.clear();
    return flow;
}

// Pushes a buffer, or keeps it while the caps rate waits for its pictures.
GstFlowReturn emit(TarnelDec* self, tarnel_gst::StreamPads::Kind pad, GstBuffer* buffer) {
    // Every buffer goes through the queue, even when nothing waits, so that it can't overtake
    // earlier ones. Without a wait releaseHeld() finds just this buffer and pushes it at once.
    self->stream->held.emplace_back(pad, buffer);
    return holding(self) ? GST_FLOW_OK : releaseHeld(self);
}

// The first pictures wait until they show the rate (kRateProbePictures of
// them, or fewer at the end, a change of size or after kRateProbePackets),
// unless the VOL fixes it or upstream is live.
GstFlowReturn pushPicture(TarnelDec* self, const DecodeOutput& output, GstClockTime pts,
                          std::optional<tarnel::StreamTime> vopTime, std::optional<tarnel::StreamTime> duration,
                          bool corrupted) {
    StreamState& stream = *self->stream;
    // The pad is there from the first picture, its caps follow with the rate.
    self->pads->ensure(tarnel_gst::StreamPads::Video);
    const GstClockTime shownFor = duration ? nanoseconds(*duration) : rateInterval(stream);
    const bool discont = stream.clock.takeVideoDiscont() || stream.pictures == 0;
    stream.clock.pictureEnds(pts + shownFor);
    ++stream.pictures;
    const auto& vol = stream.tracker.vol();
    if (vopTime && !stream.rateDecided) stream.probeTimes.push_back(*vopTime);
    if (!vol || vol->lowDelay)
        self->reorderLatency = 0;
    else
        self->reorderLatency = shownFor;
    // Pictures that end before the segment starts (those between the I-VOP
    // an accurate seek decodes from and its target) are decoded but neither
    // copied nor pushed.
    const GstSegment& segment = self->pads->segment();
    if (segment.format == GST_FORMAT_TIME && pts + shownFor <= segment.start) return GST_FLOW_OK;
    // Pictures already late downstream likewise.
    const GstClockTime earliest = self->qosEarliest;
    if (duration && settings(self).qos && GST_CLOCK_TIME_IS_VALID(earliest)) {
        const GstClockTime end = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts + shownFor);
        if (GST_CLOCK_TIME_IS_VALID(end) && end < earliest) {
            GST_OBJECT_LOCK(self);
            ++self->droppedPictures;
            GST_OBJECT_UNLOCK(self);
            return GST_FLOW_OK;
        }
    }
    GstBuffer* buffer = pictureBuffer(self, output, stream.size);
    GST_BUFFER_PTS(buffer) = pts;
    if (duration) GST_BUFFER_DURATION(buffer) = shownFor;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    if (corrupted) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    // A VOL that fixes the rate, or enough pictures, decide it.
    if ((vol && vol->fixedTimeIncrement > 0) || stream.probeTimes.size() >= kRateProbePictures) {
        stream.held.emplace_back(tarnel_gst::StreamPads::Video, buffer);
        return releaseHeld(self);
    }
    return emit(self, tarnel_gst::StreamPads::Video, buffer);
}

GstFlowReturn pushAudio(TarnelDec* self, const Settings& config, const DecodeOutput& output, int rate) {
    StreamState& stream = *self->stream;
    // audioCapsRate is 0 until the first audio, so the first packet with sound adds the pad and
    // sets its caps, as does a later change between 8000 and 16000.
    if (rate != self->audioCapsRate) {
        GstPad* pad = self->pads->ensure(tarnel_gst::StreamPads::Audio);
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                            "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, rate, nullptr);
        gst_pad_set_caps(pad, caps);
        gst_caps_unref(caps);
        self->audioCapsRate = rate;
    }
    // Samples are 16-bit mono, two bytes each: 640 bytes are 320 samples, which last 40 ms at 8000
    // per second and 20 ms at 16000.
    const guint64 samples = guint64(output.pcmBytes) / 2;
    // The samples are copied, so the buffer can wait in the queue or downstream while the instance
    // decodes further packets.
    GstBuffer* buffer = gst_buffer_new_memdup(output.pcm, gsize(output.pcmBytes));
#if G_BYTE_ORDER == G_BIG_ENDIAN
    // The caps promise little-endian samples on every host, so here the two bytes of each sample
    // change places. The loop's bound leaves an odd last byte alone.
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READWRITE);
    for (gsize i = 0; i + 1 < map.size; i += 2) std::swap(map.data[i], map.data[i + 1]);
    gst_buffer_unmap(buffer, &map);
#endif
    // audioSpan() moves the audio position on by these samples, so it has to be called once for
    // each buffer and in stream order.
    const tarnel_gst::StreamClock::Span span = stream.clock.audioSpan(config.tagUnit, samples, rate);
    GST_BUFFER_PTS(buffer) = span.pts;
    GST_BUFFER_DURATION(buffer) = span.duration;
    if (stream.clock.takeAudioDiscont()) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return emit(self, tarnel_gst::StreamPads::Audio, buffer);
}

bool createInstance(TarnelDec* self, PictureSize size) {
    StreamState& stream = *self->stream;
    const int32_t dimensions[2] = {size.width, size.height};
    if (Create(&stream.handle, dimensions) != kTarnelOk) {
        // Puts back the value that means no instance, whatever the failed call left there. `size`
        // is written only on success and so describes an instance that exists.
        stream.handle = -1;
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Tarnel could not create a decoder for %s pictures", size.text().c_str()),
                          ("all %d instances of the process may be in use", int(kMaxDecoders)));
        return false;
    }
    stream.size = size;
    return true;
}

// Hands out the picture a B-picture stream holds at its end, as tarnel

// Hands out the picture a B-picture stream holds at its end, as tarnel
// decode does: the first I-VOP once more makes xvidcore release it.
GstFlowReturn drain(TarnelDec* self, const Settings& config) {
    StreamState& stream = *self->stream;
    GstFlowReturn flow = GST_FLOW_OK;
    auto video = stream.handle >= 0 && stream.size.known() ? stream.tracker.flushVideo() : std::nullopt;
    if (video) {
        std::vector<uint8_t> packet = tarnel::videoOnlyPacket(*video, stream.lastTag);
        DecodeOutput output;
        Decode(stream.handle, packet.data(), int32_t(packet.size()), &output);
        std::optional<tarnel::StreamTime> held = stream.tracker.heldPictureTime();
        if (output.picture && held)
            flow = pushPicture(self, output,
                               stream.clock.pictureTime(config.tagUnit, *held,
                                                        stream.tracker.heldPictureCoding()->audioBefore),
                               held, stream.tracker.pictureDuration(), stream.tracker.heldPictureCorrupted());
    }
    GstFlowReturn released = releaseHeld(self);
    return flow != GST_FLOW_OK ? flow : released;
}

std::string rejection(const guint8* data, gsize size) {
    // Tested first because parsePacketHeader() can't read a header that isn't all there. The tests
    // after it go from the plainest cause to the most general, and the first that fits gives the
    // text: a 20-byte packet is reported as shorter than its header.
    if (size < gsize(kPacketHeaderBytes)) return "shorter than its 32-byte header (" + std::to_string(size) + " bytes)";
    tarnel::PacketHeader header = tarnel::parsePacketHeader(data);
    if (header.length > kMaxPacketLength)
        return "declared length " + std::to_string(header.length) + " exceeds " + std::to_string(kMaxPacketLength);
    if (gsize(std::max(header.length, 0)) > size)
        return "declares " + std::to_string(header.length) + " bytes, the buffer holds " + std::to_string(size);
    return tarnel::packetLayoutProblem(header).value_or("refused by the library");
}

// Whether the packet's header lets its video be read within `size` bytes.
bool videoReadable(const tarnel::PacketHeader& header, gsize size) {
    return !tarnel::packetLayoutProblem(header) && header.length >= 0 && gsize(header.length) <= size;
}


// One payload can hold several VOPs, and a single I-VOP among them is enough.
bool holdsIntraVop(const tarnel::m4v::PayloadScan& scan) {
    return std::any_of(scan.vops.begin(), scan.vops.end(),
                       [](const tarnel::m4v::Vop& vop) { return vop.type == tarnel::m4v::VopType::I; });
}

// Decodes one packet on the instance and pushes its audio, then its picture.
GstFlowReturn decodeOnInstance(TarnelDec* self, const Settings& config, uint64_t index, const guint8* data, gsize size,
                               const tarnel::m4v::PayloadScan& scan, const guint8* video) {
    StreamState& stream = *self->stream;
    // The packet's place on the audio clock, for the pictures it codes.
    stream.tracker.markPayload(size_t(index), 0, stream.clock.audioBefore());
    if (size >= gsize(kPacketHeaderBytes)) stream.clock.addAudio(tarnel::parsePacketHeader(data));
    DecodeOutput output;
    Decode(stream.handle, data, int32_t(std::min<gsize>(size, G_MAXINT32)), &output);
    if (!output.picture) {
        GST_OBJECT_LOCK(self);
        ++self->rejectedPackets;
        GST_OBJECT_UNLOCK(self);
        const std::string why = rejection(data, size);
        if (config.maxErrors >= 0 && ++stream.rejectedInARow > config.maxErrors) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE,
                              ("Tarnel rejected %d packets in a row, the last packet %" G_GUINT64_FORMAT ": %s",
                               stream.rejectedInARow, index, why.c_str()),
                              ("max-errors is %d", config.maxErrors));
            return GST_FLOW_ERROR;
        }
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("Tarnel rejected packet %" G_GUINT64_FORMAT ": %s", index, why.c_str()),
                            (nullptr));
        return GST_FLOW_OK;
    }
    stream.rejectedInARow = 0;
    const uint64_t skipped = std::exchange(stream.damageBefore, false) ? tarnel::LossWatch::kUnknownLength : 0;
    if (stream.lossWatch.follow(tarnel::parsePacketHeader(data), scan, skipped)) stream.tracker.noteLoss();
    // Where the decoder gave up inside a VOP, its picture and those after it are corrupted, as the tool counts them.
    const bool videoDamaged = tarnel::videoStoppedInsideVop(scan, output.videoRead);
    // The audio-only instance ahead of the first sized VOL hands out no picture, as the stream layer's.
    const bool newPicture = stream.tracker.yieldsPicture(scan, video, videoDamaged) && stream.size.known();
    std::optional<tarnel::StreamTime> vopTime;
    if (newPicture) vopTime = stream.tracker.pictureTime();
    stream.lastTag = output.tag;
    const tarnel::AudioCodecInfo* codec =
        output.pcmBytes > 0 ? tarnel::audioCodecByCode(tarnel::parsePacketHeader(data).audioCodec) : nullptr;
    if (auto jump = stream.clock.followPacket(config.tagUnit, size_t(index), output.tag, vopTime, codec != nullptr))
        GST_INFO_OBJECT(self, "packet %" G_GUINT64_FORMAT ": the tags jump from %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
                        " ms, both clocks follow them", index, jump->expectedMs, jump->tagMs);
    const GstClockTime picturePts =
        vopTime ? stream.clock.pictureTime(config.tagUnit, *vopTime, stream.tracker.pictureCoding()->audioBefore)
                : GST_CLOCK_TIME_NONE;
    if (vopTime) stream.clock.resumeAudioAt(picturePts);
    GstFlowReturn flow = GST_FLOW_OK;
    if (codec) flow = pushAudio(self, config, output, codec->sampleRate);
    if (stream.awaitingIntra) {
        // Waiting for an I-VOP: this packet's picture is smeared, or the one before the I-VOP's.
        const bool intra = holdsIntraVop(scan);
        if (stream.intraNext || (intra && stream.tracker.vol() && stream.tracker.vol()->lowDelay)) {
            stream.awaitingIntra = stream.intraNext = false;
        } else {
            stream.intraNext = stream.intraNext || intra;
            return flow;
        }
    }
    // The picture's flow stands for the packet: its pad is linked or not.
    if (vopTime)
        flow = pushPicture(self, output, picturePts, vopTime, stream.tracker.pictureDuration(),
                           stream.tracker.pictureCorrupted());
    if (holding(self) && ++stream.heldPackets >= kRateProbePackets) flow = releaseHeld(self);
    self->pads->followPacket(vopTime.has_value(), codec != nullptr);
    return flow;
}


// Where a packet's video lies and what a scan found in it. `video` points into the caller's bytes
// and is valid only as long as they are; it is null when the header can't be trusted to locate the
// video.
struct VideoPart {
    const guint8* video = nullptr;
    gsize bytes = 0;
    tarnel::m4v::PayloadScan scan;
};

VideoPart scanVideo(const StreamState& stream, const guint8* data, gsize size) {
    VideoPart part;
    // A packet that is too short, or whose header doesn't fit its bytes, gives an empty part and
    // no error. It still goes on to decodeOnInstance(), which counts and reports it if the library
    // refuses it.
    if (size < gsize(kPacketHeaderBytes)) return part;
    tarnel::PacketHeader header = tarnel::parsePacketHeader(data);
    if (!videoReadable(header, size)) return part;
    part.video = data + header.videoOffset();
    part.bytes = gsize(header.videoLength);
    part.scan = stream.tracker.scan(part.video, part.bytes);
    return part;
}

// An error for a picture size the element cannot decode, or nothing.
bool refuseSize(TarnelDec* self, PictureSize size, const Settings& config) {
    // The properties' size, then the stream's, by the picture size rule.
    for (const PictureSize& checked : {config.fixedSize, size}) {
        if (checked.known() && checked.refusal()) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", checked.refusal()->c_str()), (nullptr));
            return true;
        }
    }
    if (config.fixedSize.known() && (size.width > config.fixedSize.width || size.height > config.fixedSize.height)) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE,
                          ("The stream's pictures are %s, larger than the %s of the width and height properties",
                           size.text().c_str(), config.fixedSize.text().c_str()),
                          (nullptr));
        return true;
    }
    return false;
}

// Damage upstream took packets: timestamps leave the gap the stream
// shows, and with wait-for-intra no video decodes until the next I-VOP.
void followDamage(TarnelDec* self, const Settings& config) {
    StreamState& stream = *self->stream;
    GST_INFO_OBJECT(self, "discontinuity after packet %" G_GUINT64_FORMAT, stream.packets);
    stream.clock.followDamage(config.tagUnit);
    stream.damageBefore = true;
    stream.awaitingIntra = config.waitForIntra && stream.tracker.vol();
}

GstFlowReturn decodePacket(TarnelDec* self, const guint8* data, gsize size, bool discont) {
    StreamState& stream = *self->stream;
    const Settings config = settings(self);
    if (discont && stream.packets > 0) followDamage(self, config);
    const uint64_t index = stream.packets++;
    VideoPart part = scanVideo(stream, data, size);

    // The instances follow the stream layer's rule, as the tool's do: the
    // audio decoders' state is the instance's.
    const std::optional<PictureSize> fixed =
        config.fixedSize.known() ? std::optional<PictureSize>(config.fixedSize) : std::nullopt;
    if (stream.handle < 0) {
        if (fixed && refuseSize(self, *fixed, config)) return GST_FLOW_ERROR;
        if (!createInstance(self, tarnel::firstInstanceSize(fixed))) return GST_FLOW_ERROR;
    }
    GstFlowReturn flow = GST_FLOW_OK;
    const auto& vol = part.scan.vol;
    if (vol && vol->width > 0 && vol->height > 0) {
        PictureSize volSize{vol->width, vol->height};
        if (refuseSize(self, volSize, config)) return GST_FLOW_ERROR;
        if (auto next = tarnel::instanceSizeAtVol(fixed, stream.size, volSize)) {
            if (stream.size.known()) {
                GST_INFO_OBJECT(self, "picture size changes from %s to %s", stream.size.text().c_str(),
                                next->text().c_str());
                flow = drain(self, config);
            }
            releaseInstance(stream);
            stream.tracker = stream.tracker.forNextPart();
            part.scan = stream.tracker.scan(part.video, part.bytes);
            if (!createInstance(self, *next)) return GST_FLOW_ERROR;
        }
    }
    GstFlowReturn packetFlow = decodeOnInstance(self, config, index, data, size, part.scan, part.video);
    return packetFlow != GST_FLOW_OK ? packetFlow : flow;
}

// decodePacket as the media probe hands packets on.
auto probedPacketDecoder(TarnelDec* self) {
    return [self](const guint8* data, gsize size, uint64_t, bool discont) {
        return decodePacket(self, data, size, discont);
    };
}

GstFlowReturn decChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    TarnelDec* self = TARNEL_DEC(parent);
    GstMapInfo map;
    const GstFlowReturn mapped = tarnel_gst::mapPacketBuffer(GST_ELEMENT(self), self->packetCaps, buffer, map);
    if (mapped != GST_FLOW_OK) return mapped;
    if (self->stream->packets == 0) {
        GstQuery* latency = gst_query_new_latency();
        gboolean live = FALSE;
        if (gst_pad_peer_query(self->sinkPad, latency)) gst_query_parse_latency(latency, &live, nullptr, nullptr);
        self->liveUpstream = live;
        gst_query_unref(latency);
        // Times go on from the first packet's, which tarnelparse gives in files.
        if (GST_BUFFER_PTS_IS_VALID(buffer)) self->stream->clock.start(GST_BUFFER_PTS(buffer));
    }
    // A medium the index shows no more of ends here, so that a seek or a
    // pause past its end prerolls; the picture a B-picture stream holds
    // comes out first.
    for (auto kind : {tarnel_gst::StreamPads::Video, tarnel_gst::StreamPads::Audio})
        if (self->pads->endsBefore(kind, GST_BUFFER_OFFSET(buffer))) {
            if (kind == tarnel_gst::StreamPads::Video) drain(self, settings(self));
            self->pads->endInSegment(kind);
        }
    tarnel_gst::MediaProbe& probe = self->stream->probe;
    if (self->mediaKnown || self->liveUpstream) probe.skip();
    const GstFlowReturn flow = probe.feed(*self->pads, map.data, map.size, GST_BUFFER_PTS(buffer),
                                          GST_BUFFER_IS_DISCONT(buffer), probedPacketDecoder(self));
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return flow;
}

// At the end of the stream: what waited for a VOL is audio only, the held
// picture comes out, and every pad gets its segment; a stream that gave
// nothing at all is an error, as no pad could carry the end.
bool finishStream(TarnelDec* self) {
    StreamState& stream = *self->stream;
    const Settings config = settings(self);
    stream.probe.finish(*self->pads, probedPacketDecoder(self));
    drain(self, config);
    if (self->pads->endStream()) return true;
    gchar* packets = g_strdup_printf("%" G_GUINT64_FORMAT " packets", stream.packets);
    TARNEL_STREAM_ERROR(self, DECODE, "The stream holds no pictures and no audio", packets);
    g_free(packets);
    return false;
}

gboolean decSinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    TarnelDec* self = TARNEL_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START:
            self->pads->takeStreamStart(event);
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_CAPS: {
            GstCaps* caps;
            gst_event_parse_caps(event, &caps);
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            gint rateNum, rateDen;
            if (gst_structure_get_fraction(structure, "framerate", &rateNum, &rateDen))
                self->upstreamRate = tarnel::m4v::FrameRate{rateNum, rateDen};
            gboolean has;
            self->packetCaps = true;
            self->mediaKnown = gst_structure_has_field(structure, "video") || gst_structure_has_field(structure, "audio");
            if (gst_structure_get_boolean(structure, "video", &has)) self->pads->setLacking(tarnel_gst::StreamPads::Video, !has);
            guint64 last;
            if (gst_structure_get_uint64(structure, "video-ends-after", &last))
                self->pads->setEndsAfter(tarnel_gst::StreamPads::Video, last);
            if (gst_structure_get_uint64(structure, "audio-ends-after", &last))
                self->pads->setEndsAfter(tarnel_gst::StreamPads::Audio, last);
            if (gst_structure_get_boolean(structure, "audio", &has)) self->pads->setLacking(tarnel_gst::StreamPads::Audio, !has);
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_SEGMENT:
            GstSegment segment;
            gst_event_copy_segment(event, &segment);
            self->pads->takeSegment(segment);
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_EOS:
            if (!finishStream(self)) {
                gst_event_unref(event);
                return FALSE;
            }
            break;
        case GST_EVENT_FLUSH_STOP:
            flushStream(self);
            self->qosEarliest = GST_CLOCK_TIME_NONE;
            break;
        default:
            break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Latency: upstream's, plus one picture in a stream with B-pictures, as
// a reference picture comes out one VOP late.
gboolean decSrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    TarnelDec* self = TARNEL_DEC(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return gst_pad_query_default(pad, parent, query);
    // The query goes upstream first, and this element's share is added to the answer. If upstream
    // can't answer, neither can this element.
    if (!gst_pad_peer_query(self->sinkPad, query)) return FALSE;
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    self->liveUpstream = live;
    const GstClockTime delay = self->reorderLatency;
    // With 20 ms from upstream and pictures of 40 ms in a B-picture stream, the minimum becomes 60
    // ms. An unlimited maximum is GST_CLOCK_TIME_NONE, the largest 64-bit value, and adding to it
    // would wrap round to a small number.
    gst_query_set_latency(query, live, min + delay, GST_CLOCK_TIME_IS_VALID(max) ? max + delay : max);
    return TRUE;
}

// QoS from the video sink: pictures that would end before its earliest
// time are dropped.
gboolean decSrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    TarnelDec* self = TARNEL_DEC(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
        GstQOSType type;
        gdouble proportion;
        GstClockTimeDiff diff;
        GstClockTime timestamp;
        gst_event_parse_qos(event, &type, &proportion, &diff, &timestamp);
        // A positive diff says how late the buffer at `timestamp` was: 2.00 s and 30 ms late gives
        // 2.03 s. For a buffer that came early the limit is just its timestamp.
        self->qosEarliest = diff > 0 ? timestamp + GstClockTime(diff) : timestamp;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn decChangeState(GstElement* element, GstStateChange transition) {
    TarnelDec* self = TARNEL_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        resetStream(self);
        self->mediaKnown = false;
        self->packetCaps = false;
        self->upstreamRate.reset();
        self->videoCapsSize = {};
        self->videoCapsRateNum = 0;
        self->videoCapsRateDen = 1;
        self->audioCapsRate = 0;
    }
    GstStateChangeReturn result = GST_ELEMENT_CLASS(tarnel_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        resetStream(self);
        releasePicturePool(self);
        self->pads->remove();
    }
    return result;
}

void decSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    TarnelDec* self = TARNEL_DEC(object);
    // The same lock that settings() takes. A change made while packets flow takes effect with the
    // next packet, as decodePacket() reads the settings anew for each.
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_WIDTH:
            self->widthProperty = g_value_get_int(value);
            break;
        case PROP_HEIGHT:
            self->heightProperty = g_value_get_int(value);
            break;
        case PROP_TAG_UNIT:
            self->tagUnit = TarnelTagUnit(g_value_get_enum(value));
            break;
        case PROP_WAIT_FOR_INTRA:
            self->waitForIntra = g_value_get_boolean(value);
            break;
        case PROP_MAX_ERRORS:
            self->maxErrors = g_value_get_int(value);
            break;
        case PROP_QOS:
            self->qos = g_value_get_boolean(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
    GST_OBJECT_UNLOCK(self);
}

void decGetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
    TarnelDec* self = TARNEL_DEC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_WIDTH:
            g_value_set_int(value, self->widthProperty);
            break;
        case PROP_HEIGHT:
            g_value_set_int(value, self->heightProperty);
            break;
        case PROP_TAG_UNIT:
            g_value_set_enum(value, self->tagUnit);
            break;
        case PROP_WAIT_FOR_INTRA:
            g_value_set_boolean(value, self->waitForIntra);
            break;
        case PROP_MAX_ERRORS:
            g_value_set_int(value, self->maxErrors);
            break;
        case PROP_QOS:
            g_value_set_boolean(value, self->qos);
            break;
        // The two counters can be read but not set; the streaming thread raises them under this
        // same lock.
        case PROP_DROPPED_PICTURES:
            g_value_set_uint64(value, self->droppedPictures);
            break;
        case PROP_REJECTED_PACKETS:
            g_value_set_uint64(value, self->rejectedPackets);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
    GST_OBJECT_UNLOCK(self);
}

void decFinalize(GObject* object) {
    TarnelDec* self = TARNEL_DEC(object);
    releaseInstance(*self->stream);
    releasePicturePool(self);
    delete self->stream;
    delete self->pads;
    G_OBJECT_CLASS(tarnel_dec_parent_class)->finalize(object);
}

}  // namespace

static void tarnel_dec_class_init(TarnelDecClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(tarnel_dec_debug, "tarneldec", 0, "Tarnel media packet decoder");

    objectClass->set_property = decSetProperty;
    objectClass->get_property = decGetProperty;
    objectClass->finalize = decFinalize;
    const auto settable = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        objectClass, PROP_WIDTH,
        g_param_spec_int("width", "Width",
                         "Picture width of the decoder instance; with height, overrides the VOL's (0: the VOL's). Even, "
                         "and width x height at most 1280 x 720 pixels", 0,
                         tarnel::kLargestPictureSide, 0, settable));
    g_object_class_install_property(
        objectClass, PROP_HEIGHT,
        g_param_spec_int("height", "Height",
                         "Picture height of the decoder instance; with width, overrides the VOL's (0: the VOL's). Even, "
                         "and width x height at most 1280 x 720 pixels", 0,
                         tarnel::kLargestPictureSide, 0, settable));
    g_object_class_install_property(objectClass, PROP_TAG_UNIT, tarnel_tag_unit_param_spec());
    g_object_class_install_property(
        objectClass, PROP_WAIT_FOR_INTRA,
        g_param_spec_boolean("wait-for-intra", "Wait for intra",
                             "After damage, push no picture until the next I-VOP's (false: the smeared pictures "
                             "in between come out too); audio goes on either way",
                             FALSE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_MAX_ERRORS,
        g_param_spec_int("max-errors", "Max errors",
                         "Rejected packets in a row before the element stops with an error (-1: never)", -1, G_MAXINT,
                         kDefaultMaxErrors, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_QOS,
        g_param_spec_boolean("qos", "QoS",
                             "Drop pictures that the video sink's QoS events say are late (they are still decoded)",
                             TRUE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_DROPPED_PICTURES,
        g_param_spec_uint64("dropped-pictures", "Dropped pictures", "Pictures dropped as late by QoS", 0, G_MAXUINT64,
                            0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_REJECTED_PACKETS,
        g_param_spec_uint64("rejected-packets", "Rejected packets", "Packets the library refused to decode", 0,
                            G_MAXUINT64, 0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &videoTemplate);
    gst_element_class_add_static_pad_template(elementClass, &audioTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "Tarnel media packet decoder", "Codec/Demuxer/Decoder/Video/Audio",
        "Decodes Tarnel media packets with one library instance: MPEG-4 Part 2 video to I420 on the video pad, "
        "mu-law, G.721 or MPEG audio Layer II to S16LE mono on the audio pad; each pad appears with its stream",
        "Tarnel developers");
    gst_element_class_add_static_metadata(elementClass, GST_ELEMENT_METADATA_DOC_URI, "docs/gstreamer.md");
    gst_type_mark_as_plugin_api(TARNEL_TYPE_TAG_UNIT, GstPluginAPIFlags(0));
    elementClass->change_state = decChangeState;
}

static void tarnel_dec_init(TarnelDec* self) {
    self->sinkPad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sinkPad, decChain);
    gst_pad_set_event_function(self->sinkPad, decSinkEvent);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkPad);
    self->pads = new tarnel_gst::StreamPads(
        GST_ELEMENT(self), &videoTemplate, &audioTemplate,
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, kAbsentVideoSize.width,
                            "height", G_TYPE_INT, kAbsentVideoSize.height, "framerate", GST_TYPE_FRACTION, 0, 1,
                            "interlace-mode", G_TYPE_STRING, "progressive", nullptr),
        gst_caps_from_string("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, channels = (int) 1, "
                             "rate = (int) 8000"),
        decSrcQuery, decSrcEvent);
    new (&self->qosEarliest) std::atomic<GstClockTime>(GST_CLOCK_TIME_NONE);
    new (&self->reorderLatency) std::atomic<GstClockTime>(0);
    new (&self->liveUpstream) std::atomic<bool>(false);

    self->widthProperty = self->heightProperty = 0;
    self->tagUnit = TARNEL_TAG_UNIT_INDEX;
    self->waitForIntra = false;
    self->maxErrors = kDefaultMaxErrors;
    self->qos = true;
    self->rejectedPackets = 0;
    self->droppedPictures = 0;
    self->stream = new StreamState;
    self->picturePool = nullptr;
    self->poolSize = {};
    self->mediaKnown = false;
    self->packetCaps = false;
    new (&self->upstreamRate) std::optional<tarnel::m4v::FrameRate>();
    self->videoCapsSize = {};
    self->videoCapsRateNum = 0;
    self->videoCapsRateDen = 1;
    self->audioCapsRate = 0;
    Initial();
}
