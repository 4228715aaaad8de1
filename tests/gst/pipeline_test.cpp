// Whole pipelines: several tarneldec elements decoding at once, each in
// its own streaming thread.
#include <gtest/gtest.h>

#include <string>

#include "element_runner.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

using tarnel_test::runTool;
using tarnel_test::scratchDir;

// Runs a gst-launch style description to its end; false on an error.
bool runPipeline(const std::string& description, std::string& error) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    // A null pipeline means the description did not parse. The message is copied into `error`
    // before g_clear_error frees it.
    if (!pipeline) {
        error = parseError ? parseError->message : "cannot build the pipeline";
        g_clear_error(&parseError);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The streaming threads do the work while this thread waits. The pipeline posts end of stream
    // once all its sinks have got theirs, so one message covers the eight output files. The result
    // is null when the 120 s run out.
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message && !ended) {
        GError* failure = nullptr;
        gst_message_parse_error(message, &failure, nullptr);
        error = failure->message;
        g_error_free(failure);
    } else if (!message) {
        error = "no end of stream within 120 s";
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // An element must be in the NULL state before its last reference goes. The change also stops
    // the streaming threads and closes the file sinks, so the caller can read complete files after
    // the return.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ended;
}

// Four streams, four decoders, one pipeline; each output equals the
// tool's decode of that stream. Run a few times, as a race shows rarely.
TEST(Pipeline, FourStreamsDecodeAtOnce) {
    initGstreamer();
    std::string dir = scratchDir();
    std::string bframes = dir + "/bframes.tpk";
    ASSERT_EQ(runTool({"pack", "-q", "--video", tarnel_test::fixture("video/xvid_352x288.m4v"), "--audio",
                       tarnel_test::fixture("audio/mp2_16k.mp2"), "--codec", "mp2", "-o", bframes})
                  .exitCode,
              0);
    const std::vector<std::string> files{sample("mulaw"), sample("g721"), sample("mp2"), bframes};
    std::string description;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string n = std::to_string(i);
        // For i = 0 this names the decoder d0 and links d0.video and d0.audio to their own sinks.
        // The names must differ, as all four chains share one pipeline. A queue per branch gives
        // each sink its own thread; without it, one sink waiting for its first buffer could keep
        // the decoder from feeding the other. The last space separates this chain from the next.
        description += "filesrc location=" + files[i] + " ! tarnelparse ! tarneldec name=d" + n + " d" + n +
                       ".video ! queue ! filesink location=" + dir + "/video" + n + ".yuv d" + n +
                       ".audio ! queue ! filesink location=" + dir + "/audio" + n + ".raw ";
    }
    // The tool's checksums do not change between runs.
    std::vector<std::vector<std::string>> tool(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::string md5 = dir + "/tool" + std::to_string(i) + ".md5";
        ASSERT_EQ(runTool({"decode", "-q", files[i], "-o", md5}).exitCode, 0);
        tool[i] = tarnel_test::readLines(md5);
        ASSERT_EQ(tool[i].size(), 2u);
    }
    // The same description builds a new pipeline in each run, and its sinks write over the files
    // of the run before.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string error;
        // A failed run ends the test here, since its files could be partial or left from the run
        // before.
        ASSERT_TRUE(runPipeline(description, error)) << error;
        for (size_t i = 0; i < files.size(); ++i) {
            std::string n = std::to_string(i);
            EXPECT_EQ("video md5 " + tarnel_test::md5Hex(tarnel_test::readFile(dir + "/video" + n + ".yuv")),
                      tool[i][0])
                << files[i];
            EXPECT_EQ("audio md5 " + tarnel_test::md5Hex(tarnel_test::readFile(dir + "/audio" + n + ".raw")),
                      tool[i][1])
                << files[i];
        }
    }
}

}  // namespace
}  // namespace tarnel_gst_test
