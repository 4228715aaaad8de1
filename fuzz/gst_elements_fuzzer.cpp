// The GStreamer elements on hostile bytes in push mode, as from a pipe or a
// socket: appsrc ! tarnelparse ! tarneldec (or tarneldemux), each pad the
// element adds linked to a fakesink as it comes. The input's first byte
// picks the element (bit 0) and the size of the pieces appsrc hands on (the
// rest). Every run ends, with end-of-stream or an error message and within
// a bound (no hang), with no memory error and no GLib critical warning; every picture tarneldec pushes
// holds exactly the bytes its caps give, and every audio buffer whole
// 16-bit samples.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_check.h"

extern "C" void gst_plugin_tarnel_register(void);

namespace {

// A run that has not ended by then is a hang.
constexpr GstClockTime kRunBound = 30 * GST_SECOND;

GstPadProbeReturn checkPicture(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    FUZZ_CHECK(caps != nullptr);
    GstVideoInfo video;
    FUZZ_CHECK(gst_video_info_from_caps(&video, caps));
    gst_caps_unref(caps);
    FUZZ_CHECK(gst_buffer_get_size(buffer) == GST_VIDEO_INFO_SIZE(&video));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn checkSamples(GstPad*, GstPadProbeInfo* info, gpointer) {
    FUZZ_CHECK(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) % 2 == 0);
    return GST_PAD_PROBE_OK;
}

// Links each new pad to a fakesink of its own; tarneldec's raw pads get
// the checks above.
void linkPad(GstElement* element, GstPad* pad, gpointer pipeline) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    const bool decoded = std::strcmp(GST_OBJECT_NAME(gst_element_get_factory(element)), "tarneldec") == 0;
    if (decoded) {
        const bool video = std::strcmp(GST_PAD_NAME(pad), "video") == 0;
        gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, video ? checkPicture : checkSamples, nullptr, nullptr);
    }
    gst_element_sync_state_with_parent(sink);
    FUZZ_CHECK(gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK);
    gst_object_unref(sinkPad);
}

// A critical warning is a call made against its contract: a fault, which
// stops the run so that libFuzzer keeps the input.
void stopOnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    g_log_default_handler(domain, level, message, data);
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) std::abort();
}

}  // namespace

// GLib allocates for good in its library constructor. Its code keeps no
// frame pointers, so a leak's stack is read the slow way to see past it.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_unsetenv("GST_PLUGIN_PATH");
    gst_init(nullptr, nullptr);
    g_log_set_default_handler(stopOnCritical, nullptr);
    gst_plugin_tarnel_register();
    // The elements must be these, not an installed plugin's of the same names.
    for (const char* name : {"tarnelparse", "tarneldec", "tarneldemux"}) {
        GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
        FUZZ_CHECK(feature != nullptr);
        GstPlugin* plugin = gst_plugin_feature_get_plugin(feature);
        FUZZ_CHECK(plugin != nullptr && gst_plugin_get_filename(plugin) == nullptr);
        gst_object_unref(plugin);
        gst_object_unref(feature);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool demux = data[0] & 1;
    const size_t piece = 1 + size_t(data[0] >> 1) * 97;  // 1 to 12 320 bytes
    ++data;
    --size;

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(demux ? "appsrc name=src ! tarnelparse ! tarneldemux name=dec"
                                                  : "appsrc name=src ! tarnelparse ! tarneldec name=dec",
                                            &error);
    FUZZ_CHECK(pipeline != nullptr && error == nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    g_signal_connect(element, "pad-added", G_CALLBACK(linkPad), pipeline);
    GstCaps* caps = gst_caps_new_empty_simple("application/x-tarnel-stream");
    g_object_set(source, "caps", caps, "format", GST_FORMAT_BYTES, nullptr);
    gst_caps_unref(caps);

    for (size_t at = 0; at < size; at += piece) {
        const size_t length = size - at < piece ? size - at : piece;
        GstBuffer* buffer = gst_buffer_new_memdup(data + at, length);
        GstFlowReturn flow;
        g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
    }
    GstFlowReturn flow;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, kRunBound, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    FUZZ_CHECK(end != nullptr);  // a hang
    gst_message_unref(end);
    gst_object_unref(bus);
    FUZZ_CHECK(gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(element);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return 0;
}
