// Auto-plugging: playbin opens packet stream files by their content and
// gives Tarnel's own pictures and PCM, whether the stream has both media,
// only video or only audio, and every stream ends.
#include <gtest/gtest.h>

#include "element_runner.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

struct Played {
    std::string video, audio;
    bool ended = false;
    std::vector<std::string> errors;
};

void appendBuffer(GstElement*, GstBuffer* buffer, GstPad*, gpointer into) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
}

GstElement* collectingSink(std::string& into) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(appendBuffer), &into);
    return sink;
}

// Plays a file with playbin into fakesinks; gives up after a minute, so a
// stream that would hang fails instead.
Played play(const std::string& file) {
    initGstreamer();
    Played played;
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    g_object_set(playbin, "uri", uri, "video-sink", collectingSink(played.video), "audio-sink",
                 collectingSink(played.audio), nullptr);
    g_free(uri);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(playbin);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) played.ended = true;
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        played.errors.push_back(error->message);
        g_error_free(error);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    return played;
}

struct AutoplugCase {
    const char* name;
    std::string file;
    std::vector<std::string> toolOptions;  // the audio-only stream needs a size for the tool
};

TEST(Autoplug, PlaybinGivesTarnelsPicturesAndPcmAndEnds) {
    std::vector<AutoplugCase> cases{
        {"mulaw", sample("mulaw"), {}},
        {"mp2", sample("mp2"), {}},
        {"video_only", tarnel_test::packFixture("video/xvid_352x288.m4v"), {}},
        {"audio_only", audioOnlyFile(), {"--size", "16x16"}},
    };
    for (const AutoplugCase& test : cases) {
        SCOPED_TRACE(test.name);
        Checksums tool = toolChecksums(test.file, test.toolOptions);
        Played played = play(test.file);
        EXPECT_TRUE(played.ended);
        EXPECT_TRUE(played.errors.empty()) << played.errors.front();
        EXPECT_EQ(tarnel_test::md5Hex(played.video), tool.video);
        EXPECT_EQ(tarnel_test::md5Hex(played.audio), tool.audio);
    }
}

}  // namespace
}  // namespace tarnel_gst_test
