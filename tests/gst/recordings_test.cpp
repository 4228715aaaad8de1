// Cut, joined and damaged recordings through playbin, the discoverer and a
// seek past the damage give what tarnel decode gives for the same file: the
// same pictures and PCM, times that never run back, the whole duration,
// and seeks that land where they would in the undamaged file.
#include <gtest/gtest.h>
#include <gst/pbutils/pbutils.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "element_runner.h"
#include "packet_index.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

struct Collected {
    std::string bytes;
    std::vector<GstClockTime> pts;
};

void collect(GstElement*, GstBuffer* buffer, GstPad*, gpointer into) {
    auto* collected = static_cast<Collected*>(into);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    collected->bytes.append(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    collected->pts.push_back(GST_BUFFER_PTS(buffer));
}

GstElement* collectingSink(Collected& into, Collected& prerolled, bool sync) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", sync, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(collect), &into);
    g_signal_connect(sink, "preroll-handoff", G_CALLBACK(collect), &prerolled);
    return sink;
}

// playbin into fakesinks, from the start or from a seek made while paused.
class Player {
public:
    explicit Player(const std::string& file, bool sync = false) {
        initGstreamer();
        playbin_ = gst_element_factory_make("playbin", nullptr);
        gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
        g_object_set(playbin_, "uri", uri, "video-sink", collectingSink(video, videoPreroll, sync),
                     "audio-sink", collectingSink(audio, audioPreroll, sync), nullptr);
        g_free(uri);
        bus_ = gst_element_get_bus(playbin_);
    }
    ~Player() {
        gst_element_set_state(playbin_, GST_STATE_NULL);
        gst_object_unref(bus_);
        gst_object_unref(playbin_);
    }
    // Whether the state is reached within 5 s (a sink that never prerolls fails).
    bool reach(GstState state) {
        gst_element_set_state(playbin_, state);
        GstState now;
        return gst_element_get_state(playbin_, &now, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS &&
               now == state;
    }
    bool seek(GstClockTime to, GstSeekFlags flags) {
        if (!gst_element_seek_simple(playbin_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | flags), gint64(to)))
            return false;
        GstState now;
        return gst_element_get_state(playbin_, &now, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    }
    // Plays to the end; false on an error or after 30 s.
    bool playToEnd() {
        if (!reach(GST_STATE_PLAYING)) return false;
        GstMessage* message = gst_bus_timed_pop_filtered(bus_, 30 * GST_SECOND,
                                                         GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message) gst_message_unref(message);
        return ended;
    }
    void clear() { video = audio = videoPreroll = audioPreroll = {}; }
    GstClockTime position() const {
        gint64 at = -1;
        return gst_element_query_position(playbin_, GST_FORMAT_TIME, &at) && at >= 0 ? GstClockTime(at)
                                                                                    : GST_CLOCK_TIME_NONE;
    }

    Collected video, audio;
    Collected videoPreroll, audioPreroll;  // what each sink prerolled on

private:
    GstElement* playbin_;
    GstBus* bus_;
};

// What tarnel decode writes for the file: every part's pictures, and the
// PCM, in order; and info's durations.
struct ToolOutput {
    std::string pictures, audio;
    double seconds = 0;  // the longer of the pictures' parts and the audio's
};

ToolOutput toolOutput(const std::string& file, const std::string& name) {
    const std::string dir = tarnel_test::scratchDir() + "/" + name;
    std::filesystem::create_directories(dir);
    const auto run = tarnel_test::runTool({"decode", "-q", file, "-o", dir + "/p.yuv", "-a", dir + "/a.raw"});
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 3) << run.err;
    ToolOutput output;
    output.pictures = tarnel_test::readFile(dir + "/p.yuv");
    for (int part = 2; std::filesystem::exists(dir + "/p-" + std::to_string(part) + ".yuv"); ++part)
        output.pictures += tarnel_test::readFile(dir + "/p-" + std::to_string(part) + ".yuv");
    output.audio = tarnel_test::readFile(dir + "/a.raw");
    const auto info = nlohmann::json::parse(tarnel_test::runTool({"info", "--json", file}).out);
    double pictures = 0, audio = 0;
    for (const auto& part : info["summary"]["sizes"]) pictures += part["seconds"].get<double>();
    for (const auto& part : info["summary"]["audio"]) audio += part["seconds"].get<double>();
    output.seconds = std::max(pictures, audio);
    return output;
}

GstClockTime discoveredDuration(const std::string& file) {
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, nullptr);
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
    g_free(uri);
    const GstClockTime duration = info ? gst_discoverer_info_get_duration(info) : GST_CLOCK_TIME_NONE;
    if (info) gst_discoverer_info_unref(info);
    g_object_unref(discoverer);
    return duration;
}

std::string bytesOf(const std::string& file) { return tarnel_test::readFile(file); }

std::string writeScratch(const std::string& name, const std::string& bytes) {
    const std::string path = tarnel_test::scratchDir() + "/" + name;
    tarnel_test::writeFile(path, bytes);
    return path;
}

// `name`.tpk in the scratch folder: ffmpeg's test picture of `size` for
// `seconds` at 25 fps, an I-VOP every `gop` pictures, no B-pictures, with
// the 4 s of mu-law when `audio`.
std::string testPictureFile(const std::string& name, const char* size, int seconds, int gop, bool audio) {
    const std::string dir = tarnel_test::scratchDir();
    const std::string video = dir + "/" + name + ".m4v";
    if (!std::filesystem::exists(video)) {
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                                    std::string(size) + ":rate=25 -t " + std::to_string(seconds) +
                                    " -c:v mpeg4 -g " + std::to_string(gop) + " -bf 0 -f m4v " + video;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    const std::string packed = dir + "/" + name + (audio ? "_mulaw.tpk" : ".tpk");
    std::vector<std::string> args{"pack", "-q", "--video", video, "-o", packed};
    if (audio) args.insert(args.end(), {"--audio", tarnel_test::fixture("audio/mulaw_8k.ulaw"), "--codec", "mulaw"});
    EXPECT_EQ(tarnel_test::runTool(args).exitCode, 0);
    return packed;
}

// 12 s, I-VOPs at 0 and 10 s.
std::string longGopFile(bool audio) { return testPictureFile("long_gop", "176x144", 12, 250, audio); }

// 40 s of 352x288 with an I-VOP every second: the audio ends long before the video.
std::string audioEndsEarlyFile() { return testPictureFile("forty_seconds", "352x288", 40, 25, true); }

struct Recording {
    const char* name;
    std::string file;
    std::string undamaged;  // the same recording whole, for seeks past the damage; empty: none
};

std::vector<Recording> recordings() {
    std::vector<Recording> table;
    const std::string withAudio = sample("mulaw");
    table.push_back({"cut_start", writeScratch("cut_start.tpk", bytesOf(withAudio).substr(10 * 1024)), ""});
    // Cut ahead of the first VOL: the audio before it decodes on an instance
    // of its own, whose Layer II and G.721 state the VOL's instance does not take over.
    for (const auto& [name, codec] :
         {std::pair{"cut_before_the_vol_mp2", "mp2"}, std::pair{"cut_before_the_vol_g721", "g721"}})
        table.push_back({name, writeScratch(std::string(name) + ".tpk", bytesOf(sample(codec)).substr(1000)), ""});
    {
        const std::string first = tarnel_test::packFixture("video/xvid_352x288_nob.m4v", "", "", {}, "first.tpk");
        const std::string second =
            tarnel_test::packFixture("video/mpeg4_1280x720_nob.m4v", "", "", {}, "second.tpk");
        table.push_back({"two_sizes_joined", writeScratch("joined.tpk", bytesOf(first) + bytesOf(second)), ""});
        // Each size's instance starts its own Layer II state.
        const std::string secondWithAudio = tarnel_test::packFixture(
            "video/mpeg4_1280x720_nob.m4v", "audio/mp2_16k.mp2", "mp2", {}, "second_mp2.tpk");
        table.push_back({"two_sizes_with_mp2_joined",
                         writeScratch("joined_mp2.tpk", bytesOf(sample("mp2")) + bytesOf(secondWithAudio)), ""});
    }
    {
        const std::string whole = longGopFile(false);
        std::string bytes = bytesOf(whole);
        std::fill(bytes.begin() + long(bytes.size() / 2), bytes.begin() + long(bytes.size() / 2 + 64 * 1024), '\0');
        table.push_back({"zeros_in_a_long_gop", writeScratch("zeros.tpk", bytes), whole});
    }
    {
        std::string bytes = bytesOf(withAudio);
        const std::vector<size_t> offsets = tarnel_test::packetOffsets(bytes);
        bytes.insert(offsets[30], std::string(100, '\xff'));
        table.push_back({"junk_between_packets", writeScratch("junk.tpk", bytes), ""});
    }
    table.push_back({"audio_ends_early", longGopFile(true), ""});
    return table;
}

TEST(Recordings, PlaybinDiscovererAndSeeksGiveWhatTheToolGives) {
    for (const Recording& recording : recordings()) {
        SCOPED_TRACE(recording.name);
        const ToolOutput tool = toolOutput(recording.file, recording.name);
        ASSERT_FALSE(tool.pictures.empty());
        {
            Player player(recording.file);
            EXPECT_TRUE(player.playToEnd());
            EXPECT_EQ(player.video.bytes.size(), tool.pictures.size());
            EXPECT_EQ(tarnel_test::md5Hex(player.video.bytes), tarnel_test::md5Hex(tool.pictures));
            EXPECT_EQ(tarnel_test::md5Hex(player.audio.bytes), tarnel_test::md5Hex(tool.audio));
            // At a join, after damage, at a size change: never back.
            const auto back = std::adjacent_find(player.video.pts.begin(), player.video.pts.end(),
                                                 [](GstClockTime a, GstClockTime b) { return b <= a; });
            EXPECT_EQ(back, player.video.pts.end()) << "picture " << (back - player.video.pts.begin()) + 1;
        }
        const GstClockTime duration = discoveredDuration(recording.file);
        EXPECT_NEAR(GST_CLOCK_TIME_IS_VALID(duration) ? double(duration) / GST_SECOND : -1, tool.seconds, 0.041);
        if (!recording.undamaged.empty()) {
            // A key-unit seek past the damage lands on the I-VOP the whole file has there.
            tarnel_gst::PacketIndex index;
            const std::string whole = bytesOf(recording.undamaged);
            index.build(
                [&](uint64_t offset, size_t size, std::vector<uint8_t>& bytes) {
                    if (offset >= whole.size()) return false;
                    size = std::min<size_t>(size, whole.size() - offset);
                    bytes.assign(whole.begin() + long(offset), whole.begin() + long(offset + size));
                    return true;
                },
                whole.size());
            ASSERT_GE(index.intras().size(), 2u);
            const GstClockTime intra = index.intras().back().time;
            Player player(recording.file);
            ASSERT_TRUE(player.reach(GST_STATE_PAUSED));
            player.clear();
            ASSERT_TRUE(player.seek(intra + GST_SECOND, GST_SEEK_FLAG_KEY_UNIT));
            ASSERT_FALSE(player.videoPreroll.pts.empty());
            EXPECT_EQ(player.videoPreroll.pts.front(), intra);
        }
    }
}

// The pictures' times on the stream's timeline, as `tarnel frames` gives
// them: 0 is the first packet, the first picture shown sits after the audio
// ahead of its packet. In ns; and the last I-VOP's.
struct ToolTimes {
    std::vector<GstClockTime> pictures;
    GstClockTime lastIntra = GST_CLOCK_TIME_NONE;
};

ToolTimes toolPictureTimes(const std::string& file) {
    const auto frames = tarnel_test::runTool({"frames", "--json", file});
    ToolTimes times;
    for (const auto& row : nlohmann::json::parse(frames.out)) {
        times.pictures.push_back(GstClockTime(std::llround(row["pts"].get<double>() * 1e6)) * GST_USECOND);
        if (row["vop"] == "I") times.lastIntra = times.pictures.back();
    }
    return times;
}

// The video and audio pts out of `element` behind tarnelparse, from the file's start.
struct ElementTimes {
    std::vector<GstClockTime> video, audio;
};

ElementTimes elementTimes(const std::string& file, const std::string& element) {
    initGstreamer();
    const std::string description = "filesrc location=\"" + file + "\" ! tarnelparse ! " + element +
                                    " name=e e.video ! queue ! fakesink name=video sync=false signal-handoffs=true "
                                    "e.audio ! queue ! fakesink name=audio sync=false signal-handoffs=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!pipeline) return {};
    Collected collected[2];
    for (int kind = 0; kind < 2; ++kind) {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), kind == 0 ? "video" : "audio");
        g_signal_connect(sink, "handoff", G_CALLBACK(collect), &collected[kind]);
        gst_object_unref(sink);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << element;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return {collected[0].pts, collected[1].pts};
}

// Packet `first` and those after it of a packet stream.
std::string fromPacket(const std::string& bytes, size_t first) {
    return bytes.substr(tarnel_test::packetOffsets(bytes)[first]);
}

// The stream's first packet cut to the headers ahead of its VOP: no audio, no picture.
std::string headersOnly(const std::string& bytes) {
    std::string packet = bytes.substr(0, tarnel_test::packetOffsets(bytes)[1]);
    const size_t leading = size_t(uint8_t(packet[25])) * (uint8_t(packet[26]) | uint8_t(packet[27]) << 8);
    const std::string video = packet.substr(32 + leading);
    std::string header = packet.substr(0, 32);
    const size_t headers = video.find(std::string("\0\0\1\xb6", 4));
    tarnel_test::setLe32(header, 4, uint32_t(32 + headers));
    tarnel_test::setLe32(header, 20, uint32_t(headers));
    header[24] = header[25] = 0;
    return header + video.substr(0, headers);
}

// Cut, joined and clean files: every front end puts the pictures at the
// tool's times, the first one after the audio that comes before it.
TEST(Recordings, PicturesSitAtTheToolsTimesOnTheStreamsTimeline) {
    const std::string sampleBytes = bytesOf(sample("mulaw"));
    const std::string ntsc = bytesOf(tarnel_test::packFixture("video/mpeg4_176x144_30000_1001.m4v",
                                                              "audio/mulaw_8k.ulaw", "mulaw", {}, "ntsc.tpk"));
    const struct {
        const char* name;
        std::string bytes;
        GstClockTime first;  // the first picture's time: the audio ahead of its packet
        GstClockTime demuxDelay;  // tarneldemux's times are one picture later with B-pictures
    } cases[] = {
        {"clean", sampleBytes, 0, 0},
        // VOL and I-VOP in the first packet, the VOPs' times from 1 s.
        {"cut_at_an_i_vop", fromPacket(sampleBytes, 25), 0, 0},
        // 13 packets of 40 ms of audio and P-VOPs before the VOL of the I-VOP.
        {"cut_before_the_first_vol", fromPacket(sampleBytes, 12), 520 * GST_MSECOND, 0},
        // P B B before the I-VOP: 800 samples of audio.
        {"cut_inside_a_gop", headersOnly(ntsc) + fromPacket(ntsc, 7), 100 * GST_MSECOND,
         gst_util_uint64_scale(GST_SECOND, 1001, 30000)},
        {"joined_after_a_cut", fromPacket(sampleBytes, 12) + sampleBytes, 520 * GST_MSECOND, 0},
    };
    for (const auto& recording : cases) {
        SCOPED_TRACE(recording.name);
        const std::string file = writeScratch(std::string("timeline_") + recording.name + ".tpk", recording.bytes);
        const ToolTimes toolTimes = toolPictureTimes(file);
        const std::vector<GstClockTime>& tool = toolTimes.pictures;
        ASSERT_GT(tool.size(), 50u);
        EXPECT_EQ(tool.front(), recording.first);
        auto expectTimes = [&](const std::vector<GstClockTime>& times, GstClockTime delay, const char* what) {
            ASSERT_EQ(times.size(), tool.size()) << what;
            for (size_t i = 0; i < tool.size(); ++i)
                ASSERT_NEAR(double(times[i]), double(tool[i] + delay), double(GST_USECOND)) << what << " picture " << i;
        };
        // The audio from the first packet on starts at 0, before the first picture.
        const ElementTimes decoded = elementTimes(file, "tarneldec");
        expectTimes(decoded.video, 0, "tarneldec");
        ASSERT_FALSE(decoded.audio.empty());
        EXPECT_EQ(decoded.audio.front(), 0u);
        ElementTimes demuxed = elementTimes(file, "tarneldemux");
        std::sort(demuxed.video.begin(), demuxed.video.end());  // in decode order
        expectTimes(demuxed.video, recording.demuxDelay, "tarneldemux");
        ASSERT_FALSE(demuxed.audio.empty());
        EXPECT_EQ(demuxed.audio.front(), recording.demuxDelay);
        {
            Player player(file);
            ASSERT_TRUE(player.playToEnd());
            expectTimes(player.video.pts, 0, "playbin");
        }
        // tarnelparse's index holds the same times: a key-unit seek lands on the I-VOP there.
        Player player(file);
        ASSERT_TRUE(player.reach(GST_STATE_PAUSED));
        player.clear();
        ASSERT_TRUE(player.seek(toolTimes.lastIntra, GST_SEEK_FLAG_KEY_UNIT));
        ASSERT_FALSE(player.videoPreroll.pts.empty());
        EXPECT_NEAR(double(player.videoPreroll.pts.front()), double(toolTimes.lastIntra), double(GST_USECOND));
    }
}

// Audio that ends at 4 s of 12: a seek past its end, and a pause there,
// preroll at once, as the audio pad ends where the index shows no more.
TEST(Recordings, SeekAndPausePastTheEndOfTheAudioPreroll) {
    Player player(longGopFile(true), true);
    ASSERT_TRUE(player.reach(GST_STATE_PAUSED));
    EXPECT_TRUE(player.seek(8 * GST_SECOND, GST_SEEK_FLAG_ACCURATE));
    ASSERT_TRUE(player.reach(GST_STATE_PLAYING));
    g_usleep(300000);
    EXPECT_TRUE(player.reach(GST_STATE_PAUSED));
    EXPECT_TRUE(player.seek(10500 * GST_MSECOND, GST_SEEK_FLAG_KEY_UNIT));
}

// Audio that ends at 4 s of 40, played with synchronising sinks: seeks far
// past its end, while paused and while playing, and a pause there preroll
// within the bound and land where asked. The audio pad ends where the index
// shows no more audio; waiting for 64 packets without audio to send it GAP
// events instead would not do, as the video sink's preroll stops the
// decoder, its queue full, long before.
TEST(Recordings, SeeksAndPausesFarPastTheEndOfTheAudioPreroll) {
    Player player(audioEndsEarlyFile(), true);
    ASSERT_TRUE(player.reach(GST_STATE_PAUSED));
    struct Seek {
        GstClockTime to;
        GstSeekFlags flags;
        GstClockTime lands;
    };
    const Seek seeks[] = {{20 * GST_SECOND, GST_SEEK_FLAG_KEY_UNIT, 20 * GST_SECOND},
                          {30500 * GST_MSECOND, GST_SEEK_FLAG_ACCURATE, 30480 * GST_MSECOND},
                          {25500 * GST_MSECOND, GST_SEEK_FLAG_KEY_UNIT, 25 * GST_SECOND}};
    for (const Seek& seek : seeks) {
        SCOPED_TRACE(seek.to);
        player.clear();
        ASSERT_TRUE(player.seek(seek.to, seek.flags));
        ASSERT_FALSE(player.videoPreroll.pts.empty());
        EXPECT_EQ(player.videoPreroll.pts.front(), seek.lands);
        EXPECT_TRUE(player.audioPreroll.pts.empty());
    }
    // Playing from 25 s, then a seek while playing, a pause and a resume.
    ASSERT_TRUE(player.reach(GST_STATE_PLAYING));
    g_usleep(200000);
    ASSERT_TRUE(player.seek(35 * GST_SECOND, GST_SEEK_FLAG_KEY_UNIT));
    g_usleep(200000);
    ASSERT_TRUE(player.reach(GST_STATE_PAUSED));
    const GstClockTime paused = player.position();
    EXPECT_GE(paused, 35 * GST_SECOND);
    EXPECT_LT(paused, 36 * GST_SECOND);
    ASSERT_TRUE(player.reach(GST_STATE_PLAYING));
    g_usleep(200000);
    EXPECT_GT(player.position(), paused);
}

}  // namespace
}  // namespace tarnel_gst_test
