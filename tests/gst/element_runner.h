// Runs tarnelparse and tarneldec in GstHarness and collects what they give.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel_gst_test {

using Bytes = std::vector<uint8_t>;

// gst_init once, with the built plugin.
void initGstreamer();

// The bundled 352x288 sample of an audio codec.
std::string sample(const std::string& codec);

// A packet stream of the mu-law fixture alone, one 320-byte chunk a
// packet, in the test's scratch folder.
std::string audioOnlyFile();

// The packets of a packet stream file, each whole.
std::vector<Bytes> filePackets(const std::string& path);
Bytes joined(const std::vector<Bytes>& packets);

// The checksums tarnel decode gives for a file, with extra options.
struct Checksums {
    std::string video;
    std::string audio;
};
Checksums toolChecksums(const std::string& file, const std::vector<std::string>& extra = {});

// Messages an element posted, by kind.
struct BusMessages {
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
};

// Collects the element's warnings and errors from a bus of its own.
class BusWatch {
public:
    explicit BusWatch(GstElement* element);
    ~BusWatch();
    BusMessages take();

private:
    GstBus* bus_;
};

// What a tarneldec gives on its two pads.
struct Decoded {
    std::string video;  // the pictures' I420 bytes, in order
    std::string audio;  // s16le
    std::vector<GstClockTime> picturePts, pictureDurations;
    std::vector<bool> pictureDisconts, audioDisconts;
    std::vector<bool> pictureCorrupted;  // GST_BUFFER_FLAG_CORRUPTED
    std::vector<GstClockTime> audioPts, audioDurations;
    std::vector<std::string> videoCaps, audioCaps;  // every caps event, in order
    size_t pooledPictures = 0;  // pictures that came in a buffer pool's buffers
    BusMessages messages;
    guint64 rejectedPackets = 0;
    GstFlowReturn lastFlow = GST_FLOW_OK;
};

struct DecoderSettings {
    int width = 0;
    int height = 0;
    const char* tagUnit = "index";
    bool waitForIntra = true;
    int maxErrors = 10;
    bool qos = true;
};

// What reaches a pad linked to one of tarneldec's or tarneldemux's source pads.
struct PadOutput {
    std::string bytes;
    std::vector<std::string> buffers;  // each buffer's bytes
    std::vector<GstClockTime> pts, dts, durations;
    std::vector<GstBufferFlags> flags;
    std::vector<std::string> caps;  // every caps event, in order
    size_t pooled = 0;              // buffers that came from a buffer pool
    bool eos = false;
};

// A tarneldec in a harness: packets in; pictures and PCM out on pads
// linked as the element adds them. Also for another element with the
// tag-unit property (tarneldemux): its output is in output().
class DecoderHarness {
public:
    explicit DecoderHarness(const DecoderSettings& settings = {});
    DecoderHarness(const char* factory, const char* tagUnit);
    ~DecoderHarness();

    GstFlowReturn push(const Bytes& packet, bool discont = false);
    // Sends an event upstream into a source pad, as its downstream would.
    bool sendUpstream(const std::string& pad, GstEvent* event);
    // Latency the element answers on a source pad, upstream answering `upstream`.
    GstClockTime latency(const std::string& pad, GstClockTime upstream);
    void flush();  // FLUSH_START, FLUSH_STOP and a new segment
    void endOfStream();
    // Everything given since the last call.
    Decoded take();
    // The source pads the element added, by name, and whether it said no more come.
    std::vector<std::string> padNames() const { return padNames_; }
    bool noMorePads() const { return noMorePads_; }
    PadOutput& output(const std::string& pad) { return pad == "video" ? video_ : audio_; }
    GstElement* element() { return element_; }

private:
    explicit DecoderHarness(GstElement* element);
    static void padAdded(GstElement*, GstPad* pad, DecoderHarness* self);
    static void noMorePadsPosted(GstElement*, DecoderHarness* self);

    GstElement* element_;
    GstHarness* input_;
    BusWatch bus_;
    PadOutput video_, audio_;
    std::vector<GstPad*> collectors_;
    std::vector<std::string> padNames_;
    bool noMorePads_ = false;
};

Decoded decodePackets(const std::vector<Bytes>& packets, const DecoderSettings& settings = {});

// The display times of an elementary stream's pictures (a fixture under
// video/, without .m4v), as ffmpeg gives them in its .framemd5.
std::vector<GstClockTime> fixturePictureTimes(const std::string& stream);

// What a tarnelparse gives for a byte stream handed over in pieces of the
// given sizes, used in turn.
struct Parsed {
    std::vector<Bytes> packets;
    std::vector<bool> disconts;     // per packet
    std::vector<std::string> caps;  // every caps event, in order
    BusMessages messages;
    guint64 skippedBytes = 0;
};
Parsed parseBytes(const Bytes& stream, const std::vector<size_t>& pieceSizes);

// How a pipeline run by launchAsGstLaunch() ended.
struct Ending {
    bool eos = false;
    bool timedOut = false;  // after 10 s
    std::string error;      // the first error's message
};

// Runs a pipeline as gst-launch-1.0 runs it: PLAYING, then a main loop that
// a bus sync handler quits at an error, so an error posted while the state
// change is still on the stack is lost to it and the run hangs, as there.
Ending launchAsGstLaunch(const std::string& description);

}  // namespace tarnel_gst_test
