// tarnel-relay: `tarnel relay`, run by the tarnel program as argv "tarnel
// relay ...". Re-serves a packet stream (a file at its pictures' pace,
// standard input, or a camera's TCP port) as standard RTSP with no
// re-encoding, through GStreamer's RTSP server and the plugin's elements,
// and records it in segments on request.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/segment_recorder.h"
#include "stream/audio_codec.h"
#include "stream/packet_pacer.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "stream/stream_entry.h"

namespace tarnel {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct RelayOptions {
    std::string source;
    std::string rtsp = "127.0.0.1:8554/stream";
    bool loop = false;
    bool reconnect = false;
    std::string audio = "copy";
    std::string record;
    double segment = 60;
    std::string name = "cam";
};

struct UsageProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RtspAddress {
    std::string host = "127.0.0.1";
    std::string port;
    std::string path;
};

// [HOST:]PORT/PATH
RtspAddress parseRtspAddress(const std::string& text) {
    RtspAddress address;
    size_t slash = text.find('/');
    if (slash == std::string::npos || slash + 1 == text.size())
        throw UsageProblem("--rtsp " + text + ": not [HOST:]PORT/PATH");
    address.path = text.substr(slash);
    std::string hostPort = text.substr(0, slash);
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
        address.host = hostPort.substr(0, colon);
        address.port = hostPort.substr(colon + 1);
    } else {
        address.port = hostPort;
    }
    if (address.port.empty() || address.port.find_first_not_of("0123456789") != std::string::npos)
        throw UsageProblem("--rtsp " + text + ": not [HOST:]PORT/PATH");
    return address;
}

// What the stream holds, from its first packets: the media's pipeline
// depends on it.
struct StreamContent {
    bool packets = false;
    bool video = false;
    const AudioCodecInfo* audio = nullptr;
};

// Elements after the demuxer's audio pad up to the payloader `name`. The
// payloaders' RTP times follow the demuxer's: after damage the audio goes on
// with the next picture, where counting samples on ("perfect" times) would
// put it out of step with the video.
std::string audioBranch(const AudioCodecInfo& codec, const std::string& mode, const std::string& name) {
    const std::string codecName = codec.name;
    const std::string payloader = " perfect-rtptime=false name=" + name;
    if (mode == "pcm") {
        if (codecName == "g721")
            return "tarnelg721dec ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay" + payloader + " pt=97";
        if (codecName == "mulaw")
            return "mulawdec ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay" + payloader + " pt=97";
        throw UsageProblem("--audio pcm: mp2 audio goes out as it is (MPEG audio); use --audio copy");
    }
    if (codecName == "mulaw") return "rtppcmupay" + payloader;
    if (codecName == "mp2") return "rtpmpapay" + payloader + " pt=97";
    // G.721 is G.726 at 32 kbit/s. RTP's G726-32 order is the packets'
    // own (first code word in the low four bits), but rtpg726pay takes the
    // AAL2 order and swaps: the relay hands the chunks over, swapped once
    // already, from the appsink g721in to the appsrc g726out.
    return "appsink name=g721in sync=false appsrc name=g726out is-live=true format=time "
           "caps=audio/x-adpcm,layout=g726,bitrate=32000,rate=8000,channels=1 ! rtpg726pay force-aal2=false" +
           payloader + " pt=97";
}

std::string mediaLaunch(const StreamContent& content, const std::string& audioMode) {
    std::string launch =
        "( appsrc name=source is-live=true format=bytes caps=application/x-tarnel-stream ! tarnelparse ! tarneldemux "
        "name=demux";
    int payloader = 0;
    if (content.video)
        launch += " demux.video ! queue ! rtpmp4vpay name=pay" + std::to_string(payloader++) + " pt=96 config-interval=1";
    if (content.audio)
        launch += " demux.audio ! queue ! " + audioBranch(*content.audio, audioMode, "pay" + std::to_string(payloader));
    return launch + " )";
}

// G.721 chunks from the demuxer, as the payloader takes them.
GstFlowReturn passSwappedCodeWords(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        for (gsize i = 0; i < map.size; ++i) map.data[i] = guint8(map.data[i] << 4 | map.data[i] >> 4);
        gst_buffer_unmap(buffer, &map);
    }
    return gst_app_src_push_buffer(GST_APP_SRC(data), buffer);
}

void endSwappedCodeWords(GstAppSink*, gpointer data) { gst_app_src_end_of_stream(GST_APP_SRC(data)); }

// Hands the stream's packets to each RTSP media, one per viewer. Each starts
// at the stream's next entry point, so a viewer that joins late starts at an
// I-VOP with the VOL ahead of it.
class MediaFeeder {
public:
    // Feeds the media's `source` until it is unprepared or finalized; `gone`,
    // called on its finalization, detaches it.
    void attach(GstRTSPMedia* media, GstElement* source, GWeakNotify gone, gpointer data) {
        std::lock_guard<std::mutex> lock(mutex_);
        g_object_weak_ref(G_OBJECT(media), gone, data);
        feeds_.push_back({media, GST_ELEMENT(gst_object_ref(source)), false, gone, data});
        if (ended_) gst_app_src_end_of_stream(GST_APP_SRC(source));
    }
    // `finalized`: called from the media's weak reference, which is gone.
    void detach(GstRTSPMedia* media, bool finalized) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto feed = feeds_.begin(); feed != feeds_.end();) {
            if (feed->media == media) {
                release(*feed, finalized);
                feed = feeds_.erase(feed);
            } else {
                ++feed;
            }
        }
    }
    ~MediaFeeder() {
        for (Feed& feed : feeds_) release(feed, false);
    }
    void push(const Packet& packet, bool entry, const StreamEntry& entries) {
        std::lock_guard<std::mutex> lock(mutex_);
        GstBuffer* going = nullptr;  // one buffer for every media past its start
        for (Feed& feed : feeds_) {
            if (!feed.started && !entry) continue;
            GstBuffer* buffer;
            if (feed.started) {
                if (!going) going = gst_buffer_new_memdup(packet.bytes.data(), packet.bytes.size());
                buffer = gst_buffer_ref(going);
            } else {
                const std::vector<uint8_t> bytes = entries.startingBytes(packet);
                buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
                feed.started = true;
            }
            gst_app_src_push_buffer(GST_APP_SRC(feed.source), buffer);
        }
        if (going) gst_buffer_unref(going);
    }
    // Damaged bytes between packets, passed on in place so that tarnelparse
    // recovers from them as it does in the file, and the demuxer's times
    // after them follow the stream layer's rule. A media that has not
    // started yet starts at an entry point, clean.
    void pushSkipped(const uint8_t* bytes, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Feed& feed : feeds_)
            if (feed.started)
                gst_app_src_push_buffer(GST_APP_SRC(feed.source), gst_buffer_new_memdup(bytes, size));
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        for (Feed& feed : feeds_) gst_app_src_end_of_stream(GST_APP_SRC(feed.source));
    }

private:
    struct Feed {
        GstRTSPMedia* media;  // weakly referenced
        GstElement* source;
        bool started;
        GWeakNotify gone;
        gpointer goneData;
    };
    static void release(Feed& feed, bool finalized) {
        if (!finalized) g_object_weak_unref(G_OBJECT(feed.media), feed.gone, feed.goneData);
        gst_object_unref(feed.source);
    }
    std::mutex mutex_;
    std::vector<Feed> feeds_;
    bool ended_ = false;
};

struct Relay {
    RelayOptions options;
    MediaFeeder feeder;
    GMainLoop* loop = nullptr;
    std::unique_ptr<SegmentRecorder> recorder;
    std::atomic<bool> stopping{false};
    std::string failure;
    std::mutex failureMutex;

    void fail(const std::string& message) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (failure.empty()) failure = message;
        g_main_loop_quit(loop);
    }
};

void onMediaUnprepared(GstRTSPMedia* media, gpointer data) {
    static_cast<Relay*>(data)->feeder.detach(media, false);
}

// A media that goes without being unprepared is let go too.
void onMediaFinalized(gpointer data, GObject* media) {
    static_cast<Relay*>(data)->feeder.detach(reinterpret_cast<GstRTSPMedia*>(media), true);
}

void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    auto* relay = static_cast<Relay*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    if (GstElement* in = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "g721in")) {
        GstElement* out = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "g726out");
        GstAppSinkCallbacks callbacks{};
        callbacks.eos = endSwappedCodeWords;
        callbacks.new_sample = passSwappedCodeWords;
        // The media holds both elements for as long as the callbacks run.
        gst_app_sink_set_callbacks(GST_APP_SINK(in), &callbacks, out, nullptr);
        gst_object_unref(out);
        gst_object_unref(in);
    }
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "source");
    relay->feeder.attach(media, source, onMediaFinalized, relay);
    gst_object_unref(source);
    gst_object_unref(bin);
    g_signal_connect(media, "unprepared", G_CALLBACK(onMediaUnprepared), relay);
}

// Reads the source's first packets until it shows what it holds. The relay
// then reads it from its start again (a live input's start is kept for that).
StreamContent probeContent(const std::string& source) {
    PacketReader reader(source);
    StreamContent content;
    PictureTracker tracker;
    constexpr size_t kProbePackets = 64;  // as the plugin waits for a VOL before taking a stream as audio-only
    Packet packet;
    for (size_t read = 0; read < kProbePackets && !(content.video && content.audio) && reader.next(packet); ++read) {
        content.packets = true;
        if (!packetLayoutProblem(packet.header)) {
            if (packet.header.videoLength > 0 &&
                tracker.scan(packet.video(), size_t(packet.header.videoLength)).vol)
                content.video = true;
            if (!content.audio && packet.header.leadingChunks + packet.header.trailingChunks > 0)
                content.audio = audioCodecByCode(packet.header.audioCodec);
        }
    }
    return content;
}

void relayPackets(Relay& relay) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    double offset = 0;
    StreamEntry entries;
    try {
        for (;;) {
            PacketReader reader(relay.options.source);
            const bool paced = !reader.live();
            // Damage is reported as the tool reports it, and passed on in
            // place; the recording holds the packets only.
            reader.onDamage = [&reader](const DamagedRange& range) {
                std::fprintf(stderr, "tarnel relay: %s: %s\n", reader.path().c_str(),
                             describeDamage(range, reader.fileSize()).c_str());
            };
            reader.onSkipped = [&relay](const uint8_t* bytes, size_t size) { relay.feeder.pushSkipped(bytes, size); };
            PacketPacer pacer;
            Packet packet;
            bool any = false;
            while (!relay.stopping && reader.next(packet)) {
                any = true;
                const double due = pacer.due(packet);
                if (paced)
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(offset + due)));
                const bool entry = entries.follow(packet);
                if (relay.recorder) relay.recorder->write(packet);
                relay.feeder.push(packet, entry, entries);
            }
            if (relay.stopping || !relay.options.loop || !paced || !any) break;
            offset += pacer.end();
        }
        if (relay.recorder) relay.recorder->finish();
    } catch (const StreamError& error) {
        relay.fail(error.what());
        return;
    }
    relay.feeder.end();
    // Give the clients the stream's end, then stop.
    g_timeout_add(500, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, relay.loop);
}

gboolean onStopSignal(gpointer data) {
    auto* relay = static_cast<Relay*>(data);
    // The source ends as if it had closed: the recording is completed.
    relay->stopping = true;
    stopLiveInputs();
    return G_SOURCE_CONTINUE;
}

int runRelay(Relay& relay) {
    const RelayOptions& options = relay.options;
    RtspAddress address = parseRtspAddress(options.rtsp);
    for (const char* element : {"tarnelparse", "tarneldemux"})
        if (GstElementFactory* factory = gst_element_factory_find(element))
            gst_object_unref(factory);
        else
            throw std::runtime_error(std::string("the GStreamer element ") + element +
                                     " is missing: install Tarnel's GStreamer plugin (gstreamer1.0-tarnel)");
    setLiveReconnect(options.reconnect);
    StreamContent content = probeContent(options.source);
    if (!content.packets) throw std::runtime_error(options.source + ": holds no packets");
    if (!content.video && !content.audio) throw std::runtime_error(options.source + ": holds no video and no audio");
    if (!options.record.empty())
        relay.recorder = std::make_unique<SegmentRecorder>(options.record, options.name, options.segment);

    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, address.host.c_str());
    gst_rtsp_server_set_service(server, address.port.c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, mediaLaunch(content, options.audio).c_str());
    // A pipeline for each viewer, so that each starts at an I-VOP; the
    // source is still read once, here.
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), &relay);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, address.path.c_str(), factory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0)
        throw std::runtime_error("--rtsp " + options.rtsp + ": cannot listen there");
    const int port = gst_rtsp_server_get_bound_port(server);
    std::printf("rtsp://%s:%d%s\n", address.host.c_str(), port, address.path.c_str());
    std::fflush(stdout);

    relay.loop = g_main_loop_new(nullptr, FALSE);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onStopSignal, &relay);
    std::thread packets(relayPackets, std::ref(relay));
    g_main_loop_run(relay.loop);
    relay.stopping = true;
    packets.join();
    g_main_loop_unref(relay.loop);
    g_object_unref(server);
    if (!relay.failure.empty()) throw std::runtime_error(relay.failure);
    return 0;
}

}  // namespace
}  // namespace tarnel

int main(int argc, char** argv) {
    tarnel::RelayOptions options;
    CLI::App app{"Re-serve a packet stream as standard RTSP with no re-encoding: MPEG-4 video (MP4V-ES), mu-law as "
                 "PCMU, Layer II as MPEG audio, G.721 as G726-32. Prints rtsp://HOST:PORT/PATH when it is ready; "
                 "ends when the source ends (unless --reconnect or --loop), or on Ctrl-C.",
                 "tarnel relay"};
    app.footer("Exit status: 0 done (the source ended, or Ctrl-C ended the relay and completed its recording),\n"
               "1 failed (the message says why), 2 usage error.");
    // argv[0] is "tarnel", argv[1] "relay".
    app.add_option("source", options.source, "A packet stream file (sent at its pictures' pace), - or tcp://HOST:PORT")
        ->required();
    app.add_option("--rtsp", options.rtsp, "[HOST:]PORT/PATH to serve at; port 0 takes a free one")
        ->capture_default_str();
    app.add_flag("--loop", options.loop, "Send a file again and again, the times going on");
    app.add_flag("--reconnect", options.reconnect,
                 "When a tcp:// source drops, connect again with a growing pause instead of ending");
    app.add_option("--audio", options.audio, "copy: the audio as it comes; pcm: G.721 or mu-law decoded, as L16")
        ->check(CLI::IsMember({"copy", "pcm"}))
        ->capture_default_str();
    app.add_option("--record", options.record, "Also write the packets into segment files in this folder");
    app.add_option("--segment", options.segment,
                   "Seconds per segment; each starts at an I-VOP, so it may be a little longer")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--name", options.name, "Segment names: NAME_%Y%m%dT%H%M%S.tpk, by the UTC time of their start")
        ->capture_default_str();
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : tarnel::kExitUsage;
    }
    // After the command line, so that --help starts no GStreamer.
    gst_init(nullptr, nullptr);
    int status = 0;
    {
        // Gone before GStreamer is: it holds the media's elements.
        tarnel::Relay relay;
        relay.options = options;
        try {
            status = tarnel::runRelay(relay);
        } catch (const tarnel::UsageProblem& error) {
            std::fprintf(stderr, "tarnel relay: %s\n", error.what());
            status = tarnel::kExitUsage;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tarnel relay: %s\n", error.what());
            status = tarnel::kExitFailure;
        }
    }
    gst_deinit();
    return status;
}
