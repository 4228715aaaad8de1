/*
 * Feeds packets or byte streams to GStreamer elements inside the test process and copies what
 * comes out into plain structs that tests can compare. DecoderHarness pushes into the element's
 * sink pad; each source pad the element adds is linked to a collector pad, whose functions append
 * to the harness's PadOutput, and take() moves that into a Decoded together with the messages
 * BusWatch caught. parseBytes() reads the harness's own queues instead, as its element is
 * harnessed at both ends. launchAsGstLaunch() runs a whole pipeline, whose bus handler and timers
 * share one LaunchState with it. The harness helpers call initGstreamer() themselves, but
 * launchAsGstLaunch() relies on its caller having done so.
 */
#include "element_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <mutex>
#include <sstream>

#include "stream/packet_stream.h"
#include "support/packets.h"
#include "tool_runner.h"

namespace tarnel_gst_test {

#if defined(__SANITIZE_ADDRESS__)
// Whole stacks at every allocation, so GLib's allocations for good at
// start-up match the suppression.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The loader's _dl_init frame, under which library constructors run, sits near the outer end of
// the stack, so a shortened stack would not contain the name to match.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
#endif

void initGstreamer() {
    static std::once_flag once;
    // The variables must be set before gst_init, which loads the registry and looks for plugins.
    // Later calls do nothing, so any helper may call this first.
    std::call_once(once, [] {
        // The built plugin, in a registry of this build's own, scanned in
        // this process (which carries the sanitizer runtimes a sanitized
        // plugin needs).
        g_setenv("GST_PLUGIN_PATH", TARNEL_GST_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", TARNEL_GST_REGISTRY, TRUE);
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
        gst_init(nullptr, nullptr);
    });
}

std::string sample(const std::string& codec) {
    return std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_" + codec + ".tpk";
}

std::string audioOnlyFile() {
    Bytes ulaw = readFixture("audio/mulaw_8k.ulaw");
    std::vector<Bytes> packets;
    // The last chunk may be short: 1000 bytes give packets of 320, 320, 320 and 40, each with
    // chunkSize still 320.
    for (size_t offset = 0; offset < ulaw.size(); offset += 320) {
        PacketPlan plan;
        // The count before this packet is added, so tags run 0, 1, 2 and so on.
        plan.tag = uint32_t(packets.size());
        plan.chunkSize = 320;
        plan.leading.push_back(Bytes(ulaw.begin() + offset, ulaw.begin() + std::min(offset + 320, ulaw.size())));
        packets.push_back(buildPacket(plan));
    }
    Bytes stream = joined(packets);
    std::string file = tarnel_test::scratchDir() + "/audio-only.tpk";
    tarnel_test::writeFile(file, std::string(stream.begin(), stream.end()));
    return file;
}

std::vector<Bytes> filePackets(const std::string& path) {
    tarnel::PacketReader reader(path);
    std::vector<Bytes> packets;
    tarnel::Packet packet;
    while (reader.next(packet)) packets.push_back(packet.bytes);
    return packets;
}

Bytes joined(const std::vector<Bytes>& packets) {
    Bytes bytes;
    for (const Bytes& packet : packets) bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

// Expects the tool to write exactly two lines, video first and then audio. Extra options go after
// the fixed ones.
Checksums toolChecksums(const std::string& file, const std::vector<std::string>& extra) {
    std::string out = tarnel_test::scratchDir() + "/tool.md5";
    std::vector<std::string> args{"decode", "-q", file, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(tarnel_test::runTool(args).exitCode, 0);
    std::vector<std::string> lines = tarnel_test::readLines(out);
    EXPECT_EQ(lines.size(), 2u);
    // EXPECT_EQ records the failure but carries on, so this return keeps the indexing below within
    // bounds.
    if (lines.size() != 2) return {};
    // "no audio": the element gives no bytes, whose sum is that of nothing.
    auto checksum = [](const std::string& line, const std::string& kind) {
        // For "video" the prefix "video md5 " is 10 characters long, and what follows it is the
        // sum. A line shorter than the prefix makes substr throw.
        return line == "no " + kind ? tarnel_test::md5Hex("") : line.substr((kind + " md5 ").size());
    };
    return {checksum(lines[0], "video"), checksum(lines[1], "audio")};
}

// The watch keeps the reference from gst_bus_new and the element takes one of its own, so messages
// can still be read for as long as the watch lives.
BusWatch::BusWatch(GstElement* element) : bus_(gst_bus_new()) { gst_element_set_bus(element, bus_); }

BusWatch::~BusWatch() { gst_object_unref(bus_); }

BusMessages BusWatch::take() {
    BusMessages messages;
    // The pop does not wait: null means nothing is left. Messages of other kinds that it passes on
    // the way are discarded, so the bus is drained of them too.
    while (GstMessage* message =
               gst_bus_pop_filtered(bus_, GstMessageType(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        bool warning = GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING;
        if (warning)
            gst_message_parse_warning(message, &error, &debug);
        else
            gst_message_parse_error(message, &error, &debug);
        (warning ? messages.warnings : messages.errors).push_back(error->message);
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
    }
    return messages;
}

namespace {

std::string capsText(GstEvent* event) {
    // The caps still belong to the event, so they are not unreferenced here; the text made from
    // them is ours to free.
    GstCaps* caps;
    gst_event_parse_caps(event, &caps);
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    return result;
}

// Empties the harness's event queue, keeping the text of caps events and dropping the rest, so a
// second call sees just what came in between.
void takeCaps(GstHarness* harness, std::vector<std::string>& caps) {
    while (GstEvent* event = gst_harness_try_pull_event(harness)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) caps.push_back(capsText(event));
        gst_event_unref(event);
    }
}

// Copies the bytes, so the buffer does not depend on the caller's vector staying alive or
// unchanged.
GstBuffer* bufferOf(const uint8_t* data, size_t size) { return gst_buffer_new_memdup(data, size); }

}  // namespace

namespace {

// Chain function of a collector pad. It owns the buffer it is given, so it copies everything out
// before the unref. One entry goes into each list per buffer, so the same index in pts, dts,
// durations, flags and buffers means the same buffer until take() empties some of them.
GstFlowReturn collectBuffer(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* into = static_cast<PadOutput*>(gst_pad_get_element_private(pad));
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    into->bytes.append(reinterpret_cast<const char*>(map.data), map.size);
    into->buffers.emplace_back(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    into->pts.push_back(GST_BUFFER_PTS(buffer));
    into->dts.push_back(GST_BUFFER_DTS(buffer));
    into->durations.push_back(GST_BUFFER_DURATION(buffer));
    into->flags.push_back(GstBufferFlags(GST_BUFFER_FLAGS(buffer)));
    // The pool field has to be read while we still hold the buffer, as the unref may hand it back
    // to its pool.
    if (buffer->pool) ++into->pooled;
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

gboolean collectEvent(GstPad* pad, GstObject*, GstEvent* event) {
    auto* into = static_cast<PadOutput*>(gst_pad_get_element_private(pad));
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) into->caps.push_back(capsText(event));
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) into->eos = true;
    gst_event_unref(event);
    return TRUE;
}

}  // namespace

// Runs inside the element's pad-added signal, so the new pad is linked before the element goes on
// to push data through it. The collector gets the source pad's name, which is how sendUpstream()
// finds it.
void DecoderHarness::padAdded(GstElement*, GstPad* pad, DecoderHarness* self) {
    gchar* name = gst_pad_get_name(pad);
    self->padNames_.push_back(name);
    // Any caps, each change too: a pad without a template would accept only its current caps.
    static GstStaticPadTemplate anyCaps = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    GstPad* collector = gst_pad_new_from_static_template(&anyCaps, name);
    GST_PAD_SET_ACCEPT_TEMPLATE(collector);
    // The collector keeps a plain pointer to a member of the harness, so the harness must stay at
    // its address while pads are linked. output() turns the name into a string, hence the call
    // before g_free. Any name but "video" lands in audio_.
    gst_pad_set_element_private(collector, &self->output(name));
    g_free(name);
    gst_pad_set_chain_function(collector, collectBuffer);
    gst_pad_set_event_function(collector, collectEvent);
    // An inactive pad refuses data as flushing, so this comes before the link. No parent adopts
    // the collector; its reference stays with collectors_ until the destructor.
    gst_pad_set_active(collector, TRUE);
    EXPECT_EQ(gst_pad_link(pad, collector), GST_PAD_LINK_OK);
    self->collectors_.push_back(collector);
}

void DecoderHarness::noMorePadsPosted(GstElement*, DecoderHarness* self) { self->noMorePads_ = true; }

namespace {

GstElement* elementWithTagUnit(const char* factory, const char* tagUnit) {
    initGstreamer();
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_NE(element, nullptr) << factory << " not found: is GST_PLUGIN_PATH set?";
    // Takes the value as text and converts it to the property's own type, so callers need no type
    // from the plugin.
    gst_util_set_object_arg(G_OBJECT(element), "tag-unit", tagUnit);
    return element;
}

GstElement* decoderElement(const DecoderSettings& settings) {
    GstElement* element = elementWithTagUnit("tarneldec", settings.tagUnit);
    // g_object_set reads its arguments unchecked, so each must have the size its property expects.
    // The bools are promoted to int, which is what gboolean is. The null ends the list.
    g_object_set(element, "width", settings.width, "height", settings.height, "wait-for-intra", settings.waitForIntra,
                 "max-errors", settings.maxErrors, "qos", settings.qos, nullptr);
    return element;
}

}  // namespace

DecoderHarness::DecoderHarness(const DecoderSettings& settings) : DecoderHarness(decoderElement(settings)) {}

DecoderHarness::DecoderHarness(const char* factory, const char* tagUnit)
    : DecoderHarness(elementWithTagUnit(factory, tagUnit)) {}

// element_ is declared before bus_, so it is set by the time bus_ uses it. The signals are
// connected before the harness starts the element or sends caps, so no pad is missed.
DecoderHarness::DecoderHarness(GstElement* element) : element_(element), bus_(element_) {
    g_signal_connect(element_, "pad-added", G_CALLBACK(padAdded), this);
    g_signal_connect(element_, "no-more-pads", G_CALLBACK(noMorePadsPosted), this);
    // No source pad is named, because those appear later and padAdded links them; output is
    // therefore never pulled from input_.
    input_ = gst_harness_new_with_element(element_, "sink", nullptr);
    gst_harness_set_live(input_, FALSE);  // as a file is
    // Neither medium said to be missing, as the parser's index of a file with
    // both says; nothing then waits to find out (push_mode_test.cpp has that).
    gst_harness_set_src_caps_str(input_, "application/x-tarnel-packet, video = (boolean) true, audio = (boolean) true");
}

DecoderHarness::~DecoderHarness() {
    // Teardown comes first so that the element is stopped before the collectors it pushes into are
    // released.
    gst_harness_teardown(input_);
    for (GstPad* collector : collectors_) gst_object_unref(collector);
}

GstFlowReturn DecoderHarness::push(const Bytes& packet, bool discont) {
    GstBuffer* buffer = bufferOf(packet.data(), packet.size());
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return gst_harness_push(input_, buffer);
}

// Consumes the event in both cases: gst_pad_push_event takes it over, and if no collector has that
// name it is released here and false returned. Pushed from a sink pad, the event travels upstream
// to the element.
bool DecoderHarness::sendUpstream(const std::string& pad, GstEvent* event) {
    for (GstPad* collector : collectors_)
        if (GST_PAD_NAME(collector) == pad) return gst_pad_push_event(collector, event);
    gst_event_unref(event);
    return false;
}

// Gives the minimum latency, or GST_CLOCK_TIME_NONE if the pad is absent or the query goes
// unanswered. The upstream value stays set on the harness for later queries.
GstClockTime DecoderHarness::latency(const std::string& pad, GstClockTime upstream) {
    gst_harness_set_upstream_latency(input_, upstream);
    GstPad* source = gst_element_get_static_pad(element_, pad.c_str());
    EXPECT_NE(source, nullptr) << pad;
    if (!source) return GST_CLOCK_TIME_NONE;
    GstQuery* query = gst_query_new_latency();
    GstClockTime min = GST_CLOCK_TIME_NONE;
    if (gst_pad_query(source, query)) gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    gst_object_unref(source);
    return min;
}

void DecoderHarness::flush() {
    gst_harness_push_event(input_, gst_event_new_flush_start());
    // TRUE resets the running time. The flush also drops the pads' segment, so a fresh one has to
    // follow before the next buffer.
    gst_harness_push_event(input_, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(input_, gst_event_new_segment(&segment));
}

void DecoderHarness::endOfStream() { gst_harness_push_event(input_, gst_event_new_eos()); }

// Each exchange hands over a list and leaves it empty for the next call. The buffers, dts and eos
// of a PadOutput have no place in Decoded and are left alone, so in output() they keep growing
// across calls.
Decoded DecoderHarness::take() {
    Decoded decoded;
    decoded.video = std::exchange(video_.bytes, {});
    decoded.picturePts = std::exchange(video_.pts, {});
    decoded.pictureDurations = std::exchange(video_.durations, {});
    decoded.videoCaps = std::exchange(video_.caps, {});
    decoded.pooledPictures = std::exchange(video_.pooled, 0);
    for (GstBufferFlags flags : video_.flags) {
        decoded.pictureDisconts.push_back(flags & GST_BUFFER_FLAG_DISCONT);
        decoded.pictureCorrupted.push_back(flags & GST_BUFFER_FLAG_CORRUPTED);
    }
    for (GstBufferFlags flags : audio_.flags) decoded.audioDisconts.push_back(flags & GST_BUFFER_FLAG_DISCONT);
    decoded.audio = std::exchange(audio_.bytes, {});
    decoded.audioPts = std::exchange(audio_.pts, {});
    decoded.audioDurations = std::exchange(audio_.durations, {});
    decoded.audioCaps = std::exchange(audio_.caps, {});
    video_.flags.clear();
    audio_.flags.clear();
    decoded.messages = bus_.take();
    // The harness also takes elements without this property; the count then stays 0. It is read
    // from the element as it stands, not reset here.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element_), "rejected-packets"))
        g_object_get(element_, "rejected-packets", &decoded.rejectedPackets, nullptr);
    return decoded;
}

Decoded decodePackets(const std::vector<Bytes>& packets, const DecoderSettings& settings) {
    DecoderHarness decoder(settings);
    GstFlowReturn flow = GST_FLOW_OK;
    // Stops at the first result other than GST_FLOW_OK and then sends no end of stream. What came
    // out before is still taken, and lastFlow tells why it stopped.
    for (const Bytes& packet : packets)
        if ((flow = decoder.push(packet)) != GST_FLOW_OK) break;
    if (flow == GST_FLOW_OK) decoder.endOfStream();
    Decoded decoded = decoder.take();
    decoded.lastFlow = flow;
    return decoded;
}

// The display times of an elementary stream's pictures, as ffmpeg gives
// them in the fixture's .framemd5.
std::vector<GstClockTime> fixturePictureTimes(const std::string& stream) {
    std::vector<GstClockTime> times;
    guint64 timeBase = 0;
    for (const std::string& line : tarnel_test::readLines(tarnel_test::fixture("video/" + stream + ".framemd5"))) {
        // The prefix is 9 characters, so "#tb 0: 1/25" gives 25. This line has to come before the
        // picture rows, which are scaled by it, and the time base must have the form 1/N.
        if (line.rfind("#tb 0: 1/", 0) == 0) timeBase = std::stoull(line.substr(9));
        if (line.rfind("0,", 0) != 0) continue;
        std::stringstream fields(line);
        std::string stream_, dts, pts;
        std::getline(fields, stream_, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, pts, ',');
        // With a time base of 1/25, pts 5 becomes 200000000 ns. Rounding matters for others: 1001
        // at 1/30000 becomes 33366667 ns, not 33366666.
        times.push_back(gst_util_uint64_scale_round(std::stoull(pts), GST_SECOND, timeBase));
    }
    return times;
}

Parsed parseBytes(const Bytes& stream, const std::vector<size_t>& pieceSizes) {
    initGstreamer();
    GstHarness* harness = gst_harness_new("tarnelparse");
    BusWatch bus(harness->element);
    gst_harness_set_src_caps_str(harness, "application/x-tarnel-stream");
    size_t offset = 0;
    for (size_t piece = 0; offset < stream.size(); ++piece) {
        // The sizes are used in rotation and the last piece is cut to fit: 10 bytes with sizes 3
        // and 4 go in as 3, 4, 3. pieceSizes must hold at least one size above zero, or the loop
        // cannot advance.
        size_t size = std::min(pieceSizes[piece % pieceSizes.size()], stream.size() - offset);
        EXPECT_EQ(gst_harness_push(harness, bufferOf(stream.data() + offset, size)), GST_FLOW_OK);
        offset += size;
    }
    gst_harness_push_event(harness, gst_event_new_eos());

    Parsed parsed;
    while (GstBuffer* buffer = gst_harness_try_pull(harness)) {
        Bytes packet(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, packet.data(), packet.size());
        parsed.packets.push_back(std::move(packet));
        parsed.disconts.push_back(GST_BUFFER_IS_DISCONT(buffer));
        gst_buffer_unref(buffer);
    }
    // The harness queues events apart from buffers, so the result does not show which packet a
    // caps change preceded.
    takeCaps(harness, parsed.caps);
    parsed.messages = bus.take();
    // Must be read before the teardown, which lets go of the element.
    g_object_get(harness->element, "skipped-bytes", &parsed.skippedBytes, nullptr);
    gst_harness_teardown(harness);
    return parsed;
}

namespace {

// Lives on the stack of launchAsGstLaunch() and is reached by pointer from the bus handler, in
// whichever thread posts, and from the two timer callbacks.
struct LaunchState {
    GMainLoop* loop;
    Ending ending;
};

// As gst-launch-1.0's: the loop is quit from the posting thread.
GstBusSyncReply quitOnEnd(GstBus*, GstMessage* message, gpointer data) {
    auto* state = static_cast<LaunchState*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // Later errors are often consequences of the first, so the first message is kept.
        if (state->ending.error.empty()) state->ending.error = error->message;
        g_error_free(error);
        g_main_loop_quit(state->loop);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        state->ending.eos = true;
        g_main_loop_quit(state->loop);
    }
    return GST_BUS_PASS;
}

// An EOS that came before the loop ran is not lost; an error is, as in
// gst-launch-1.0, where that was the hang.
gboolean checkEnded(gpointer data) {
    auto* state = static_cast<LaunchState*>(data);
    if (state->ending.eos) g_main_loop_quit(state->loop);
    return G_SOURCE_CONTINUE;
}

gboolean giveUp(gpointer data) {
    auto* state = static_cast<LaunchState*>(data);
    state->ending.timedOut = true;
    g_main_loop_quit(state->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

Ending launchAsGstLaunch(const std::string& description) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    // The message is evaluated only when the check fails, so a null parseError is not
    // dereferenced. An error can come with a partly built pipeline, which is then still run.
    EXPECT_EQ(parseError, nullptr) << parseError->message;
    if (!pipeline) return {};
    GMainContext* context = g_main_context_new();
    // A context of its own keeps the loop to the two timers attached below. It must be popped in
    // this same thread before it is released.
    g_main_context_push_thread_default(context);
    LaunchState state{g_main_loop_new(context, FALSE), {}};
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, quitOnEnd, &state, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Every 5 ms checkEnded looks for an EOS whose quit came before the loop was running and so
    // had no effect.
    GSource* poll = g_timeout_source_new(5);
    g_source_set_callback(poll, checkEnded, &state, nullptr);
    g_source_attach(poll, context);
    GSource* timeout = g_timeout_source_new_seconds(10);
    g_source_set_callback(timeout, giveUp, &state, nullptr);
    g_source_attach(timeout, context);
    g_main_loop_run(state.loop);
    // Stops the streaming threads before the handler is removed and the loop released, since the
    // handler uses both the loop and the local state.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    g_source_destroy(poll);
    g_source_destroy(timeout);
    g_source_unref(poll);
    g_source_unref(timeout);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    g_main_loop_unref(state.loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return state.ending;
}


}  // namespace tarnel_gst_test
