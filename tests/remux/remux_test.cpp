// tarnel remux, end to end: the files it writes are read back with
// libavformat, decoded with ffmpeg and played with GStreamer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "container_check.h"
#include "tool_runner.h"

namespace tarnel_test {
namespace {

// The pictures `tarnel decode` writes for a packet stream.
size_t decodedPictures(const std::string& packed, int width, int height) {
    // The output goes beside the packet stream under a derived name, so a second call for the same
    // stream reuses that name. EXPECT is needed here because gtest's ASSERT macros return without
    // a value and cannot stand in a function that returns one.
    std::string out = packed + ".yuv";
    EXPECT_EQ(runTool({"decode", "-q", packed, "-o", out}).exitCode, 0);
    // A 4:2:0 picture takes one and a half bytes a pixel: 352x288 gives 101376 * 3 / 2 = 152064
    // bytes. The division drops an unfinished last picture, and the formula holds for even widths
    // and heights.
    return readFile(out).size() / (size_t(width) * height * 3 / 2);
}

// Gives decode's audio as raw bytes. The tests below count it as 16-bit mono, two bytes a sample,
// and use it as the yardstick for what remux stores.
std::string decodedAudio(const std::string& packed) {
    std::string out = packed + ".raw";
    EXPECT_EQ(runTool({"decode", "-q", packed, "-a", out}).exitCode, 0);
    return readFile(out);
}

// How the VOPs are spread over the packets. The first value takes the stream as packFixture makes
// it; the second sends it through withPackedPairs first, so that a B-VOP shares a packet with
// another picture.
enum class Layout { OnePicturePerPacket, PackedPairs };

struct VideoCase {
    const char* name;  // fixture under video/, without .m4v
    int width;
    int height;
    Layout layout;
    const char* container;
    const char* fps;      // for pack
    // Added to the time of the last picture to get the expected end of the track. At 0 the test
    // skips that check, since no single duration would be right.
    double frameSeconds;  // how long the last picture lasts; 0 for a variable rate
};

// Clips that occur in both layouts share one .framemd5 reference, so repacking must not change the
// pictures or their times. The 30000/1001 row divides by a double; with two integers the duration
// would come out as 0.
const VideoCase kVideoCases[] = {
    {"xvid_352x288_nob", 352, 288, Layout::OnePicturePerPacket, "mkv", "25", 0.04},
    {"xvid_352x288_nob", 352, 288, Layout::OnePicturePerPacket, "mp4", "25", 0.04},
    {"xvid_352x288", 352, 288, Layout::OnePicturePerPacket, "mkv", "25", 0.04},
    {"xvid_352x288", 352, 288, Layout::OnePicturePerPacket, "mp4", "25", 0.04},
    {"xvid_352x288", 352, 288, Layout::PackedPairs, "mkv", "25", 0.04},
    {"xvid_352x288", 352, 288, Layout::PackedPairs, "mp4", "25", 0.04},
    {"xvid_352x288_qpel", 352, 288, Layout::OnePicturePerPacket, "mkv", "25", 0.04},
    {"xvid_352x288_qpel", 352, 288, Layout::OnePicturePerPacket, "mp4", "25", 0.04},
    {"mpeg4_352x288", 352, 288, Layout::OnePicturePerPacket, "mov", "25", 0.04},
    {"xvid_1280x720", 1280, 720, Layout::OnePicturePerPacket, "mp4", "25", 0.04},
    {"mpeg4_176x144_30000_1001", 176, 144, Layout::OnePicturePerPacket, "mp4", "30000/1001", 1001 / 30000.0},
    {"mpeg4_176x144_vfr", 176, 144, Layout::OnePicturePerPacket, "mp4", "30", 0},
};

// gtest accepts letters, digits and underscores in a parameter's name and wants each name once per
// suite. The layout is therefore part of it: xvid_352x288_mkv and xvid_352x288_pairs_mkv are two
// cases.
std::string caseName(const VideoCase& video) {
    return std::string(video.name) + (video.layout == Layout::PackedPairs ? "_pairs_" : "_") + video.container;
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// VideoCase. Without it a failure would show the struct as a dump of its bytes.
void PrintTo(const VideoCase& video, std::ostream* os) { *os << caseName(video); }

// Holds no state of its own; it ties the struct type to the suite so that GetParam() returns one
// row of the table. The other parameterized fixtures below work in the same way.
class RemuxVideo : public testing::TestWithParam<VideoCase> {};

TEST_P(RemuxVideo, PicturesDecodeAsTheElementaryStreamDoesAtTheirTimes) {
    const VideoCase& video = GetParam();
    std::string packed =
        packFixture(std::string("video/") + video.name + ".m4v", "audio/mulaw_8k.ulaw", "mulaw", {"--fps", video.fps});
    // From here on packed names the repacked stream, so remux reads the pairs while the expected
    // values still come from the untouched fixture.
    if (video.layout == Layout::PackedPairs) packed = withPackedPairs(packed);
    std::string out = scratchDir() + "/out." + video.container;
    ToolResult result = runTool({"remux", "-q", packed, "-o", out});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string md5s = fixture(std::string("video/") + video.name + ".framemd5");
    std::vector<std::string> expected = frameMd5s(md5s);
    EXPECT_EQ(ffmpegPictureMd5s(out), expected);
    // The library shows one picture per packet, so it drops the B-VOP of a
    // packed pair; elsewhere the file holds exactly what decode writes.
    if (video.layout == Layout::OnePicturePerPacket) {
        EXPECT_EQ(decodedPictures(packed, video.width, video.height), expected.size());
    }

    // Kept by value, because the map that readContainer returns is gone at the end of this
    // statement.
    ContainerStream stream = readContainer(out)[AVMEDIA_TYPE_VIDEO];
    EXPECT_EQ(stream.codec, AV_CODEC_ID_MPEG4);
    ASSERT_EQ(stream.packets.size(), expected.size());
    // The extradata is scanned with no earlier VOL to lean on, so it has to carry one itself. The
    // VOL found here is then passed to the scan of each packet, which need not repeat it.
    auto vol = tarnel::m4v::scanPayload(reinterpret_cast<const uint8_t*>(stream.extradata.data()),
                                        stream.extradata.size(), std::nullopt)
                   .vol;
    // Fatal, as the next line and the packet scans use the VOL.
    ASSERT_TRUE(vol) << "no VOL in the extradata";
    EXPECT_EQ(vol->width, video.width);
    std::vector<int64_t> shown;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        const ContainerPacket& packet = stream.packets[i];
        auto scan = tarnel::m4v::scanPayload(reinterpret_cast<const uint8_t*>(packet.data.data()), packet.data.size(), vol);
        // One VOP to a packet is what shows that a packed pair was taken apart: left together, the
        // two would be one packet with two VOPs.
        ASSERT_EQ(scan.vops.size(), 1u) << "packet " << i;
        // The flag must agree in both directions. A P-VOP marked as key would be offered as a seek
        // point that cannot be decoded alone, and an unmarked I-VOP would be lost as one.
        EXPECT_EQ(packet.key, scan.vops[0].type == tarnel::m4v::VopType::I) << "packet " << i;
        // A VOP that is not coded carries no picture data, so it must not take up a packet of the
        // container.
        EXPECT_NE(scan.vops[0].type, tarnel::m4v::VopType::NotCoded) << "packet " << i;
        // Decode times have to rise strictly from packet to packet, and no picture may be due
        // before it is decoded. With B-VOPs the presentation times jump back and forth, so they
        // get no such order check here.
        if (i > 0) {
            EXPECT_GT(packet.dts, stream.packets[i - 1].dts) << "packet " << i;
        }
        EXPECT_LE(packet.dts, packet.pts) << "packet " << i;
        shown.push_back(packet.pts);
    }
    // The times the VOPs carry, as ffmpeg reads them too, to the
    // container's precision (milliseconds in Matroska).
    std::sort(shown.begin(), shown.end());
    std::vector<double> times = frameTimes(md5s);
    ASSERT_EQ(times.size(), shown.size());
    // Half a tick of the container's time base is the most that rounding to the nearest tick can
    // move a time: 0.0005 s for a base of 1/1000. The 1e-9 absorbs the error of the double
    // arithmetic.
    const double precision = av_q2d(stream.timeBase) / 2 + 1e-9;
    // Both sides are taken relative to their first picture, so a constant offset of the whole
    // track does not count as a difference here.
    for (size_t k = 0; k < shown.size(); ++k)
        EXPECT_NEAR(stream.seconds(shown[k]) - stream.seconds(shown[0]), times[k] - times[0], precision) << k;
    // The last picture has no successor to show how long it lasts. For 25 pictures at 0.04 s the
    // last starts at 0.96 and the track must end at 1.0, which fails if the muxer was given no
    // duration for it.
    if (video.frameSeconds > 0) {
        EXPECT_NEAR(stream.end() - stream.seconds(shown[0]), times.back() - times[0] + video.frameSeconds, precision);
    }
}

// The last argument turns the row into the test's suffix, for example xvid_352x288_pairs_mp4,
// which can be used in --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Fixtures, RemuxVideo, testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return caseName(info.param); });

struct AudioCase {
    const char* codec;
    const char* file;  // under audio/
    const char* mode;  // --audio, or "" for the default
    const char* container;
    // The codec libavformat reports for the finished file. It also decides how the test compares
    // the audio: as PCM for FLAC and 16-bit PCM, byte by byte for the copied codecs.
    AVCodecID stored;
};

// An empty mode leaves the choice to remux, and the rows show that it depends on both codec and
// container: mu-law stays as it is in mkv but becomes FLAC in mp4, and G.721 is FLAC in mkv and
// mp4 but PCM in mov.
const AudioCase kAudioCases[] = {
    {"mulaw", "mulaw_8k.ulaw", "", "mkv", AV_CODEC_ID_PCM_MULAW},
    {"mulaw", "mulaw_8k.ulaw", "", "mp4", AV_CODEC_ID_FLAC},
    {"mulaw", "mulaw_8k.ulaw", "pcm", "mov", AV_CODEC_ID_PCM_S16LE},
    {"g721", "g721_sine440.g726", "", "mkv", AV_CODEC_ID_FLAC},
    {"g721", "g721_sine440.g726", "", "mp4", AV_CODEC_ID_FLAC},
    {"g721", "g721_sine440.g726", "", "mov", AV_CODEC_ID_PCM_S16LE},
    {"g721", "g721_loud.g726", "pcm", "mkv", AV_CODEC_ID_PCM_S16LE},
    {"mp2", "mp2_16k.mp2", "", "mkv", AV_CODEC_ID_MP2},
    {"mp2", "mp2_16k.mp2", "copy", "mp4", AV_CODEC_ID_MP3},  // MP4 names MPEG audio of any layer mp3
    {"mp2", "mp2_16k.mp2", "flac", "mkv", AV_CODEC_ID_FLAC},
};

// Drops the extension, since a dot is not allowed in a gtest name, and writes an empty mode as
// "default": g721_sine440.g726 without a mode in mov becomes g721_sine440_default_mov.
std::string caseName(const AudioCase& audio) {
    std::string file = audio.file;
    return file.substr(0, file.find('.')) + "_" + (*audio.mode ? audio.mode : "default") + "_" + audio.container;
}

void PrintTo(const AudioCase& audio, std::ostream* os) { *os << caseName(audio); }

class RemuxAudio : public testing::TestWithParam<AudioCase> {};

// Uses what decode writes as the expected audio. Stored PCM and FLAC must decode to exactly those
// bytes; a copied codec must hold the chunks' own bytes and decode to the same length.
TEST_P(RemuxAudio, AudioIsTheChunksOrTheLibrarysPcmFromTheFirstPicture) {
    const AudioCase& audio = GetParam();
    std::string packed = packFixture("video/xvid_352x288.m4v", std::string("audio/") + audio.file, audio.codec);
    std::string out = scratchDir() + "/out." + audio.container;
    std::vector<std::string> args{"remux", "-q", packed, "-o", out};
    // The option is left out altogether for an empty mode, so that remux's own default is tested
    // rather than a value passed to it.
    if (*audio.mode) args.insert(args.end(), {"--audio", audio.mode});
    ToolResult result = runTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::string pcm = decodedAudio(packed);
    auto streams = readContainer(out);
    const ContainerStream& sound = streams[AVMEDIA_TYPE_AUDIO];
    const ContainerStream& video = streams[AVMEDIA_TYPE_VIDEO];
    EXPECT_EQ(sound.codec, audio.stored);
    ASSERT_FALSE(sound.packets.empty());
    std::string decoded = ffmpegAudio(out);
    // Holds for the copied codecs too: ffmpeg must get as many samples out of the file as the
    // library's decoder gets out of the packets, with no padding added or trimmed.
    EXPECT_EQ(decoded.size(), pcm.size());
    if (audio.stored == AV_CODEC_ID_PCM_S16LE || audio.stored == AV_CODEC_ID_FLAC) {
        // Comparing inside EXPECT_TRUE keeps the binary audio out of the failure message, where
        // EXPECT_EQ would print both strings.
        EXPECT_TRUE(decoded == pcm) << "not the library's PCM";
    } else {
        // The bytes of every chunk the library decodes, as they are.
        const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByName(audio.codec);
        std::string copied;
        for (const auto& packet : sound.packets) copied += packet.data;
        std::string chunks = readFile(fixture(std::string("audio/") + audio.file));
        // Goes from PCM bytes to samples, to chunks, to coded bytes. If a chunk held 160 samples
        // in 160 bytes, 16000 bytes of PCM would be 8000 samples, 50 chunks and 8000 coded bytes.
        EXPECT_EQ(copied.size(), pcm.size() / 2 / size_t(codec->chunkSamples) * codec->chunkAudioBytes);
        // The fixture may be longer than what was copied, so its front part is compared. The size
        // check before this one is what catches a copy that ends early.
        EXPECT_TRUE(copied == chunks.substr(0, copied.size())) << "not the chunks' bytes";
    }
    // In sync: both start at 0, and the audio lasts what decode gives.
    int sampleRate = std::string(audio.codec) == "mp2" ? 16000 : 8000;
    EXPECT_EQ(sound.packets.front().pts, 0);
    EXPECT_EQ(video.packets.front().pts, 0);
    // Two bytes a sample, so 16000 bytes at 8000 Hz must end at 1 s. EXPECT_DOUBLE_EQ allows a few
    // units in the last place, which leaves no room for a lost or added sample.
    EXPECT_DOUBLE_EQ(sound.end(), double(pcm.size() / 2) / sampleRate);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RemuxAudio, testing::ValuesIn(kAudioCases),
                         [](const auto& info) { return caseName(info.param); });

struct RefusedCase {
    const char* codec;
    const char* file;
    const char* mode;
    const char* container;
};

// What the container cannot hold is refused before any file is written.
const RefusedCase kRefusedCases[] = {
    {"g721", "g721_sine440.g726", "copy", "mkv"},
    {"mulaw", "mulaw_8k.ulaw", "copy", "mp4"},
    {"mulaw", "mulaw_8k.ulaw", "pcm", "mp4"},
    {"mp2", "mp2_16k.mp2", "flac", "mov"},
};

// Each row names its mode outright, since the refusal concerns an explicit --audio and not a
// default.
class RemuxRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(RemuxRefused, AudioTheContainerCannotHoldIsAnError) {
    const RefusedCase& refused = GetParam();
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", std::string("audio/") + refused.file, refused.codec);
    // The output gets a folder of its own, apart from the packed input, so that an empty folder at
    // the end proves that nothing was left behind under any name.
    std::string dir = scratchDir() + "/out";
    std::filesystem::create_directory(dir);
    ToolResult result = runTool({"remux", packed, "-o", dir + "/out." + refused.container, "--audio", refused.mode});
    // Exit code 2 stands for a request that cannot be met. The damage tests below expect 3 for a
    // recovered input and 1 for a stop at the damage.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("cannot hold " + std::string(refused.codec)), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Containers, RemuxRefused, testing::ValuesIn(kRefusedCases), [](const auto& info) {
    return std::string(info.param.codec) + "_" + info.param.mode + "_" + info.param.container;
});

struct UsageCase {
    const char* name;
    // The word IN stands for the path of the packed stream, which is not known until the test
    // runs; the test puts it in.
    std::vector<std::string> arguments;  // after "remux IN"
    const char* message;
};

const UsageCase kUsageCases[] = {
    {"no_output", {}, "give -o OUT or -d OUTDIR"},
    {"standard_output", {"-o", "-"}, "not standard output"},
    {"unknown_container", {"-o", "out.avi"}, "name a .mkv, .mp4 or .mov file"},
    {"two_inputs_one_output", {"IN", "-o", "out.mkv"}, "give -d OUTDIR for several inputs"},
};

class RemuxUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(RemuxUsage, IsAnErrorThatWritesNothing) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v");
    std::vector<std::string> args{"remux", packed};
    for (const std::string& argument : GetParam().arguments) args.push_back(argument == "IN" ? packed : argument);
    // Some rows give relative output names such as out.mkv, which would land in the working
    // directory, so the test moves to where it counts the files. The change applies to the whole
    // process, so packed has to be a path that still resolves from there.
    std::filesystem::current_path(scratchDir());
    ToolResult result = runTool(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    // A default-made directory_iterator is the end iterator, so this counts the entries. The one
    // allowed is the stream that packFixture put in the same scratch folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1) << "only the packed input";
}

INSTANTIATE_TEST_SUITE_P(CommandLines, RemuxUsage, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlayCase {
    const char* container;
    const char* codec;
    const char* file;  // under audio/
};

// Every kind of audio the containers get by default: copied mu-law and
// Layer II, FLAC, PCM.
const PlayCase kPlayCases[] = {
    {"mkv", "mulaw", "mulaw_8k.ulaw"}, {"mkv", "g721", "g721_sine440.g726"}, {"mp4", "mulaw", "mulaw_8k.ulaw"},
    {"mp4", "mp2", "mp2_16k.mp2"},     {"mov", "mulaw", "mulaw_8k.ulaw"},    {"mov", "g721", "g721_sine440.g726"},
};

class RemuxPlays : public testing::TestWithParam<PlayCase> {};

// The pictures are always in packed pairs here, so the player gets a file whose B-VOPs remux had
// to separate and give times of their own.
TEST_P(RemuxPlays, GStreamersPlaybinPlaysAPackedBFrameClipToTheEnd) {
    const PlayCase& play = GetParam();
    std::string packed = withPackedPairs(packFixture("video/xvid_352x288.m4v", std::string("audio/") + play.file, play.codec));
    std::string out = scratchDir() + "/out." + play.container;
    ASSERT_EQ(runTool({"remux", "-q", packed, "-o", out}).exitCode, 0);
    playsToTheEnd(out);
}

// Container and codec are enough for a name as long as no two rows share both; a second mu-law
// file for mkv would need the file name in here too.
INSTANTIATE_TEST_SUITE_P(Containers, RemuxPlays, testing::ValuesIn(kPlayCases), [](const auto& info) {
    return std::string(info.param.container) + "_" + info.param.codec;
});

// When each sink's first buffer comes in playbin, in running time and in
// stream time (nanoseconds), from the debug log of its fakesinks, which is
// written as each buffer arrives.
struct SinkStart {
    // Both times stay at -1 until a buffer has been logged, a value that no real start has.
    int64_t runningTime = -1;
    int64_t streamTime = -1;
};

// A time of the log, H:MM:SS.NNNNNNNNN, behind `key` in `line`; -1 if none.
int64_t loggedTime(const std::string& line, const std::string& key) {
    // The key is given with whatever stands before it: the leading space in " start=" keeps it
    // from matching the tail of a longer field name.
    size_t at = line.find(key);
    unsigned hours, minutes, seconds, nanoseconds;
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at + key.size(), "%u:%u:%u.%u", &hours, &minutes, &seconds, &nanoseconds) != 4)
        return -1;
    // The cast comes first so that the whole sum is done in 64 bits: one hour is already
    // 3600000000000 ns. For example 0:00:01.500000000 gives 1500000000. The last field can be read
    // as a plain number because the log writes all nine digits.
    return ((int64_t(hours) * 60 + minutes) * 60 + seconds) * 1000000000 + nanoseconds;
}

// Plays the file once and reads the log line by line, keeping for each sink the first time segment
// and the first buffer after it. A sink that got no buffer is absent from the result.
std::map<std::string, SinkStart> playbinStarts(const std::string& path) {
    // Level 5 is GStreamer's DEBUG, which goes to standard error, hence the 2>&1. Without colours
    // the matched texts are not broken up by escape codes. With sync=false the sinks do not wait
    // for the clock, so the clip runs through at once with its timestamps unchanged.
    const std::string log = commandOutput(
        "GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 gst-launch-1.0 playbin uri=file://" + shellWord(path) +
        " video-sink='fakesink name=video sync=false' audio-sink='fakesink name=audio sync=false' 2>&1");
    struct Segment {
        // A negative start means that no segment has been seen for the sink.
        int64_t start = -1, base = 0, time = 0;
    };
    std::map<std::string, Segment> segments;
    std::map<std::string, SinkStart> starts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string sink : {"video", "audio"}) {
            // The log puts the element's name in angle brackets, so this keeps the lines of the
            // two fakesinks named on the command line and passes over everything else in the
            // pipeline.
            if (line.find(":<" + sink + "> ") == std::string::npos) continue;
            Segment& segment = segments[sink];
            // The first segment is the one the first buffer belongs to; later ones are ignored. If
            // its start could not be read it stays at -1, and a later segment line may still fill
            // it.
            if (line.find("configured segment time segment") != std::string::npos && segment.start < 0) {
                segment = {loggedTime(line, " start="), loggedTime(line, " base="), loggedTime(line, " time=")};
            } else if (line.find("gst_base_sink_chain_unlocked") != std::string::npos &&
                       line.find("got times start: ") != std::string::npos && !starts.count(sink) &&
                       segment.start >= 0) {
                const int64_t pts = loggedTime(line, "got times start: ");
                // Running time is the distance into the segment plus its base, stream time the
                // same distance plus the segment's time. A buffer at 80 ms in a segment with start
                // 80 ms, base 0 and time 0 gives 0 for both, which is how a file can shift its
                // first picture to zero.
                starts[sink] = {pts - segment.start + segment.base, pts - segment.start + segment.time};
            }
        }
    }
    return starts;
}

struct StartCase {
    const char* video;  // fixture under video/, without .m4v
    Layout layout;
    const char* container;
};

// B-picture streams, whose decode times run a picture ahead of the first
// shown one.
const StartCase kStartCases[] = {
    {"xvid_352x288", Layout::OnePicturePerPacket, "mp4"}, {"xvid_352x288", Layout::OnePicturePerPacket, "mov"},
    {"xvid_352x288", Layout::PackedPairs, "mp4"},         {"xvid_352x288", Layout::PackedPairs, "mov"},
    {"mpeg4_352x288", Layout::OnePicturePerPacket, "mp4"}, {"mpeg4_352x288", Layout::OnePicturePerPacket, "mov"},
};

class RemuxStarts : public testing::TestWithParam<StartCase> {};

// Decode times that run ahead must not delay the picture: the first buffer of each track has to
// reach its sink at the same running time and count as position 0 of the clip.
TEST_P(RemuxStarts, VideoAndAudioStartTogetherInPlaybin) {
    const StartCase& start = GetParam();
    std::string packed = packFixture(std::string("video/") + start.video + ".m4v", "audio/mulaw_8k.ulaw", "mulaw");
    if (start.layout == Layout::PackedPairs) packed = withPackedPairs(packed);
    std::string out = scratchDir() + "/out." + start.container;
    ASSERT_EQ(runTool({"remux", "-q", packed, "-o", out}).exitCode, 0);
    auto starts = playbinStarts(out);
    // Fatal, because operator[] below would create a missing entry with -1 in it, and two missing
    // sinks would then compare as equal.
    ASSERT_TRUE(starts.count("video") && starts.count("audio")) << "no buffer on a sink";
    EXPECT_EQ(starts["video"].runningTime, starts["audio"].runningTime);
    EXPECT_EQ(starts["video"].streamTime, 0);
    EXPECT_EQ(starts["audio"].streamTime, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, RemuxStarts, testing::ValuesIn(kStartCases), [](const auto& info) {
    return std::string(info.param.video) + (info.param.layout == Layout::PackedPairs ? "_pairs_" : "_") +
           info.param.container;
});

// Joins three streams of sizes A, B, A. Going back to the first size must open a third file and
// not add to the first, which has been left by then.
TEST(Remux, ANewPictureSizeContinuesInANumberedFile) {
    std::string dir = scratchDir();
    std::string small = readFile(packFixture("video/mpeg4_352x288_nob.m4v"));
    std::string large = readFile(packFixture("video/xvid_1280x720.m4v"));
    std::string joined = dir + "/joined.tpk";
    // Packet streams can be joined byte by byte, as each packet carries its own header and the
    // file has none around them.
    writeFile(joined, small + large + small);
    ToolResult result = runTool({"remux", joined, "-o", dir + "/out.mkv"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The first file keeps the requested name and the later ones get -2 and -3 ahead of the
    // extension. The message gives the new size as well as the new name.
    EXPECT_NE(result.err.find("1280x720: continuing in " + dir + "/out-2.mkv"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("352x288: continuing in " + dir + "/out-3.mkv"), std::string::npos) << result.err;
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out.mkv"), frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5")));
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out-2.mkv"), frameMd5s(fixture("video/xvid_1280x720.framemd5")));
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out-3.mkv"), frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5")));
}

// The sizes decode refuses (odd, one pixel) are copied as they are: the
// container states the VOL's size and ffmpeg decodes the pictures it
// decodes from the elementary stream.
TEST(Remux, OddPictureSizesAreCopiedWithTheirSize) {
    for (const char* size : {"353x288", "352x287", "353x287", "1x1", "8191x1"}) {
        SCOPED_TRACE(size);
        const std::string dir = scratchDir(), name = std::string("odd_size/mpeg4_") + size + ".m4v";
        const std::string elementary = dir + "/odd.m4v", packed = dir + "/odd.tpk", out = dir + "/odd.mkv";
        writeFile(elementary, readFile(fixture(name)));
        ASSERT_EQ(runTool({"pack", "-q", "--video", elementary, "-o", packed}).exitCode, 0);
        ToolResult result = runTool({"remux", "-q", packed, "-o", out});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string shown = size;
        // ffprobe's csv output separates the two values with a comma, so 353x288 is expected as
        // 353,288.
        shown[shown.find('x')] = ',';
        EXPECT_EQ(commandOutput("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " +
                                shellWord(out)),
                  shown + "\n");
        // The reference is ffmpeg's own reading of the elementary stream, not a stored list, so
        // the test asks for the same pictures whether or not all of them decode.
        const std::vector<std::string> pictures = ffmpegPictureMd5s(elementary);
        // Without this, two empty lists would compare as equal and the size would pass with no
        // picture decoded.
        EXPECT_FALSE(pictures.empty());
        EXPECT_EQ(ffmpegPictureMd5s(out), pictures);
    }
}

// Noise over part of one P-VOP, every header intact: the library's decoder
// reads a few stray bytes through, libavcodec's error detection names the
// packet; a clean file gives no such report.
TEST(Remux, CheckVideoNamesThePacketWhoseVideoIsDamagedInside) {
    std::string dir = scratchDir();
    std::string clean = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string stream = readFile(clean);
    // Offsets count from 0, as the tool's messages do, so this is the packet that it calls "packet
    // 5".
    const size_t packet5 = packetOffsets(stream)[5];
    // The video follows the 32-byte header and the leading audio chunks, whose count is in byte 25
    // and which take 160 bytes each here. With two such chunks it starts 352 bytes into the
    // packet.
    const size_t video = packet5 + 32 + size_t(uint8_t(stream[packet5 + 25])) * 160;
    // Overwrites 20 bytes far enough into the video to miss the headers at its front. The noise
    // depends on the position alone, so each run damages the stream in the same way; the packet's
    // video must be longer than 3020 bytes for the noise to stay inside it.
    for (size_t at = video + 3000; at < video + 3020; ++at) stream[at] = char(at * 37);
    std::string noisy = dir + "/noisy.tpk";
    writeFile(noisy, stream);
    const std::string named = "packet 5: its video is damaged (libavcodec's MPEG-4 decoder found errors in it)";
    ToolResult checked = runTool({"remux", "--check-video", noisy, "-o", dir + "/out.mkv"});
    EXPECT_EQ(checked.exitCode, 3) << checked.err;
    // The packet must be named once, even if the decoder finds several errors in it.
    EXPECT_EQ(countLines(checked.err, named), 1u) << checked.err;
    EXPECT_NE(checked.err.find("1 packets with damaged video (packet 5)"), std::string::npos) << checked.err;
    // Without the check remux copies what it is given, as before.
    EXPECT_EQ(runTool({"remux", "-q", noisy, "-o", dir + "/out.mkv"}).exitCode, 0);
    // The same check on the undamaged stream guards against false reports, which would turn a good
    // recording into exit code 3.
    ToolResult plain = runTool({"remux", "--check-video", clean, "-o", dir + "/clean.mkv"});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.err.find("damaged"), std::string::npos) << plain.err;
}

struct DamageCase {
    const char* name;
    bool cut;  // the second half missing, else noise over a stretch in the middle
    std::vector<std::string> options;
    int exitCode;  // recovered (3), or stopped at the damage (1)
};

const DamageCase kDamageCases[] = {
    {"cut", true, {}, 3},
    {"cut_strict", true, {"--strict"}, 1},
    {"noise", false, {}, 3},
};

class RemuxDamaged : public testing::TestWithParam<DamageCase> {};

// Runs decode and remux over the same damaged stream with the same options and asks for the same
// outcome: equal exit codes, as many pictures, identical audio. No fixed number of surviving
// packets is written down here.
TEST_P(RemuxDamaged, StillGivesAValidFileOfWhatDecodeWrites) {
    const DamageCase& damage = GetParam();
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    if (damage.cut) {
        bytes.resize(bytes.size() / 2);
    } else {
        // A repeatable pattern over the stretch from a third to a half of the stream: bytes 20000
        // to 29999 of 60000. The product is shifted before it is cut down to a char, so byte 20000
        // becomes 4949375 mod 256 = 127.
        for (size_t i = bytes.size() / 3; i < bytes.size() / 2; ++i) bytes[i] = char(i * 7919 >> 5);
    }
    std::string damaged = dir + "/damaged.tpk";
    writeFile(damaged, bytes);
    std::vector<std::string> decode{"decode", "-q", damaged, "-o", dir + "/decoded.yuv", "-a", dir + "/decoded.raw"};
    decode.insert(decode.end(), damage.options.begin(), damage.options.end());
    EXPECT_EQ(runTool(decode).exitCode, damage.exitCode);
    size_t pictures = readFile(dir + "/decoded.yuv").size() / (352 * 288 * 3 / 2);
    // If decode saved no picture, the comparisons below would prove nothing.
    ASSERT_GT(pictures, 0u);

    std::vector<std::string> remux{"remux", "-q", damaged, "-o", dir + "/out.mp4"};
    remux.insert(remux.end(), damage.options.begin(), damage.options.end());
    ToolResult result = runTool(remux);
    EXPECT_EQ(result.exitCode, damage.exitCode) << result.err;
    // Damage is named with the input's path even under -q, which therefore must not silence it.
    EXPECT_NE(result.err.find(damaged + ": "), std::string::npos) << "the damage is reported";
    // The finished file must be under its final name, with nothing left under the temporary one.
    // This holds for the strict case as well, where remux stops early but still delivers what it
    // has.
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.mp4.partial"));
    EXPECT_EQ(readContainer(dir + "/out.mp4")[AVMEDIA_TYPE_VIDEO].packets.size(), pictures);
    EXPECT_TRUE(ffmpegAudio(dir + "/out.mp4") == readFile(dir + "/decoded.raw"));
    // After a cut the surviving pictures are the first ones of the clip, so they can be compared
    // with the front of the reference list. Which pictures noise destroys is not known beforehand,
    // so that case stops at their number.
    if (damage.cut) {
        std::vector<std::string> all = frameMd5s(fixture("video/xvid_352x288_nob.framemd5"));
        EXPECT_EQ(ffmpegPictureMd5s(dir + "/out.mp4"), std::vector<std::string>(all.begin(), all.begin() + long(pictures)));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RemuxDamaged, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Video before the first VOL cannot be described to the container and is left out, while the audio
// of those packets is kept. The first picture must then start as late as that audio is long, or
// the two would be out of step.
TEST(Remux, AStreamCutBeforeItsVolStartsAtTheNextOneInSyncWithTheAudioBeforeIt) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    tarnel::PacketReader reader(packed);
    tarnel::Packet first;
    ASSERT_TRUE(reader.next(first));
    std::string cut = dir + "/cut.tpk";
    writeFile(cut, readFile(packed).substr(first.bytes.size()));  // the packet with the VOL header
    // The next VOL comes with the next group of pictures.
    const size_t withoutVol = 11;
    ASSERT_EQ(runTool({"decode", "-q", cut, "--frames", std::to_string(withoutVol), "-a", dir + "/ahead.raw"}).exitCode, 0);
    // The delay is measured from decode's audio for those eleven packets and not computed from the
    // frame rate: bytes to 16-bit samples to seconds at 8000 Hz. At 40 ms a packet it comes to
    // about 0.44 s.
    double ahead = double(readFile(dir + "/ahead.raw").size() / 2) / 8000;

    ToolResult result = runTool({"remux", cut, "-o", dir + "/out.mkv"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find(std::to_string(withoutVol) + " packets of video before any VOL header"), std::string::npos)
        << result.err;
    auto streams = readContainer(dir + "/out.mkv");
    EXPECT_EQ(streams[AVMEDIA_TYPE_VIDEO].packets.size(), decodedPictures(cut, 352, 288));
    // The tolerance is half a millisecond, the rounding of Matroska's time stamps here.
    EXPECT_NEAR(streams[AVMEDIA_TYPE_VIDEO].seconds(streams[AVMEDIA_TYPE_VIDEO].packets.front().pts), ahead, 0.0005);
    EXPECT_EQ(streams[AVMEDIA_TYPE_AUDIO].packets.front().pts, 0);
}

// Puts an unknown codec number into some packet headers and compares remux with decode on the same
// stream, for both a copied and a decoded track, so the two commands must treat such chunks alike.
TEST(Remux, ChunksOfACodeWithoutADecoderAreSkippedAsDecodeSkipsThem) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    tarnel::PacketReader reader(packed);
    for (tarnel::Packet packet; reader.next(packet);) {
        // Touches packets 3, 13, 23 and so on, so that ordinary chunks stand before and after each
        // odd one.
        if (packet.index % 10 != 3) continue;
        packet.header.audioCodec = 9;
        // The reader goes through the file while the change is made in the copy held in memory. A
        // header has a fixed size, so rewriting it in place moves nothing that follows.
        tarnel::writePacketHeader(packet.header, reinterpret_cast<uint8_t*>(&bytes[packet.offset]));
    }
    std::string odd = dir + "/odd.tpk";
    writeFile(odd, bytes);
    for (const char* mode : {"copy", "pcm"}) {
        std::string out = dir + "/out-" + mode + ".mkv";
        ToolResult result = runTool({"remux", "-q", "--audio", mode, odd, "-o", out});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(ffmpegAudio(out) == decodedAudio(odd)) << mode;
    }
}

TEST(Remux, AFailedRemuxLeavesNoFileUnderTheRequestedName) {
    // G.721 after mu-law: Matroska holds the first as it is, not the second.
    std::string dir = scratchDir();
    std::string joined = dir + "/joined.tpk";
    std::string first = readFile(packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw"));
    writeFile(joined, first + readFile(packFixture("video/xvid_352x288_nob.m4v", "audio/g721_sine440.g726", "g721")));
    std::string out = dir + "/out";
    // Kept apart from the joined input, so that the final check covers temporary files as well as
    // the requested name.
    std::filesystem::create_directory(out);
    ToolResult result = runTool({"remux", "--audio", "copy", joined, "-o", out + "/out.mkv"});
    // The refusal comes after the mu-law part has been accepted, yet the exit code is the same 2
    // as for a codec that is refused at the start.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("Matroska cannot hold g721 audio as --audio copy"), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

// As at a new picture size: the file after the change is the second file's remux.
TEST(Remux, ANewAudioCodecContinuesInANumberedFile) {
    std::string dir = scratchDir();
    // The two streams get names of their own, since decodedAudio reads each of them again at the
    // end, after they have been joined.
    std::string first = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {}, "first.tpk");
    std::string second = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mp2_16k.mp2", "mp2", {}, "second.tpk");
    std::string joined = dir + "/joined.tpk";
    writeFile(joined, readFile(first) + readFile(second));
    ToolResult result = runTool({"remux", "--audio", "pcm", joined, "-o", dir + "/out.mkv"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("audio codec changes from mulaw to mp2: continuing in " + dir + "/out-2.mkv"),
              std::string::npos)
        << result.err;
    // One summary covers both parts, so the audio is listed by codec, the first followed by "and"
    // and the next.
    EXPECT_NE(result.err.find("of mulaw audio at 8000 Hz (pcm) and "), std::string::npos) << result.err;
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out.mkv"), frameMd5s(fixture("video/xvid_352x288_nob.framemd5")));
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out-2.mkv"), frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5")));
    // Each part is held against decode's output for its own input alone, so no sample may slip
    // across the change from one file to the other.
    EXPECT_TRUE(ffmpegAudio(dir + "/out.mkv") == decodedAudio(first));
    EXPECT_TRUE(ffmpegAudio(dir + "/out-2.mkv") == decodedAudio(second));
}

// The parts of one remux take their names together: a failure after a new
// picture size (G.721 that Matroska cannot hold as --audio copy) leaves
// neither the finished first part nor the second.
TEST(Remux, AFailureAfterANewPictureSizeLeavesNoPart) {
    std::string dir = scratchDir();
    std::string joined = dir + "/joined.tpk";
    // The order matters: the size changes first, which finishes one part and opens the second, and
    // the codec changes later at the same size, so the failure comes while the second part is
    // being written.
    writeFile(joined, readFile(packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {}, "a.tpk")) +
                          readFile(packFixture("video/xvid_1280x720.m4v", "audio/mulaw_8k.ulaw", "mulaw", {}, "b.tpk")) +
                          readFile(packFixture("video/xvid_1280x720.m4v", "audio/g721_sine440.g726", "g721", {}, "c.tpk")));
    std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    ToolResult result = runTool({"remux", "--audio", "copy", joined, "-o", out + "/out.mkv"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("1280x720: continuing in " + out + "/out-2.mkv"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Matroska cannot hold g721 audio as --audio copy"), std::string::npos) << result.err;
    // A summary would claim files that do not exist, so none may be printed for the failed input.
    EXPECT_EQ(countLines(result.err, "packets remuxed"), 0u) << result.err;
    // Would fail if the first part took its final name as soon as it was complete, instead of
    // waiting for the whole input to succeed.
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(Remux, SeveralInputsGoToTheOutputFolderWithASummaryEach) {
    std::string dir = scratchDir();
    std::string first = dir + "/first.tpk", second = dir + "/second.tpk";
    // The inputs are renamed because the output names come from them: first.tpk becomes first.mp4
    // in the folder given with -d.
    std::filesystem::rename(packFixture("video/xvid_352x288_nob.m4v"), first);
    std::filesystem::rename(packFixture("video/xvid_1280x720.m4v", "audio/g721_sine440.g726", "g721"), second);
    std::filesystem::create_directory(dir + "/out");
    // With -d there is no output name whose extension could choose the container, so --format
    // does.
    ToolResult result = runTool({"remux", first, second, "-d", dir + "/out", "--format", "mp4"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out/first.mp4"), frameMd5s(fixture("video/xvid_352x288_nob.framemd5")));
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/out/second.mp4"), frameMd5s(fixture("video/xvid_1280x720.framemd5")));
    EXPECT_NE(result.err.find(first + ": 25 packets remuxed, 25 pictures of 352x288, no audio, 0 rejected packets: " +
                              dir + "/out/first.mp4."),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(second + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("of g721 audio at 8000 Hz (flac)"), std::string::npos) << result.err;
}

// Found by remux_fuzzer: with a GOV ahead of the VOL in the first payload,
// the headers given to the container were empty, copied from a null pointer
// (UBSan's report), and libavformat's MP4 muxer leaked with FLAC beside them
// (LeakSanitizer's). They now start at the VOS header.
TEST(Remux, APayloadLeadingWithAGovStillGivesTheContainerItsVol) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/g721_sine440.g726", "g721");
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    tarnel::PacketReader reader(packed);
    tarnel::Packet first;
    ASSERT_TRUE(reader.next(first));
    // The length is passed explicitly because the bytes begin with zeros; taken as a C string the
    // literal would be empty.
    const std::string gov("\x00\x00\x01\xb3\x00\x10\x00", 7);
    // Both lengths grow by the seven inserted bytes: the packet's, which leads to the next packet,
    // and the video's, which says where the trailing audio begins. With one of them left as it was
    // the stream would be read as damaged.
    first.header.length += int32_t(gov.size());
    first.header.videoLength += int32_t(gov.size());
    // The offset counts from the start of the packet, which for the first packet is also the start
    // of the file.
    bytes.insert(size_t(first.header.videoOffset()), gov);
    tarnel::writePacketHeader(first.header, reinterpret_cast<uint8_t*>(&bytes[0]));
    std::string govFirst = dir + "/gov_first.tpk";
    writeFile(govFirst, bytes);
    // The Packet holds the bytes as they were read, without the inserted GOV, so its video still
    // starts with the header that the extradata must start with.
    const std::string headers(reinterpret_cast<const char*>(first.video()), 4);
    for (const char* container : {"mkv", "mp4", "mov"}) {
        std::string out = dir + "/out." + container;
        ToolResult result = runTool({"remux", "-q", govFirst, "-o", out});
        ASSERT_EQ(result.exitCode, 0) << container << ": " << result.err;
        auto streams = readContainer(out);
        EXPECT_EQ(streams[AVMEDIA_TYPE_VIDEO].extradata.substr(0, 4), headers) << container;
        // Moving the start of the headers past the GOV must not cost the picture that follows them
        // in the same payload.
        EXPECT_EQ(streams[AVMEDIA_TYPE_VIDEO].packets.size(), 25u) << container;
    }
}

// Found by remux_fuzzer: such streams gave exit 0 and a Matroska file that
// libavformat cannot read back.
TEST(Remux, AStreamWithNoPictureAndNoAudioSampleIsAnErrorThatWritesNothing) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    tarnel::PacketReader reader(packed);
    tarnel::Packet first;
    ASSERT_TRUE(reader.next(first));
    const std::string video(reinterpret_cast<const char*>(first.video()), size_t(first.header.videoLength));
    // Cuts the first payload at its first VOP start code, leaving the stream headers without any
    // picture. The length of 4 is needed because the pattern begins with zero bytes.
    const std::string headers = video.substr(0, video.find(std::string("\x00\x00\x01\xb6", 4)));
    // Builds one packet from nothing. The length covers header and payload alone, which is right
    // for a chunk size of 0: however many chunks the header counts, they add no bytes.
    auto packet = [](const std::string& payload, int leading, int trailing, int chunkSize) {
        tarnel::PacketHeader header;
        header.length = int32_t(kPacketHeaderBytes + payload.size());
        header.videoLength = int32_t(payload.size());
        header.leadingChunks = int8_t(leading);
        header.trailingChunks = uint8_t(trailing);
        header.chunkSize = uint16_t(chunkSize);
        header.audioCodec = kAudioCodecMulaw;
        std::string bytes(kPacketHeaderBytes, '\0');
        tarnel::writePacketHeader(header, reinterpret_cast<uint8_t*>(&bytes[0]));
        return bytes + payload;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"stream headers without a picture", packet(headers, 0, 0, 0)},
        {"audio chunks of no bytes", packet("", 18, 241, 0)},
    };
    for (const auto& [name, bytes] : cases) {
        std::string dir = scratchDir();
        writeFile(dir + "/empty.tpk", bytes);
        std::filesystem::create_directory(dir + "/out");
        for (const char* container : {"mkv", "mp4", "mov"}) {
            ToolResult result = runTool({"remux", dir + "/empty.tpk", "-o", dir + "/out/out." + container});
            // Exit code 1, not 2: the command line is fine and the container would do, but the
            // input gives nothing to write.
            EXPECT_EQ(result.exitCode, 1) << name << ", " << container << ": " << result.err;
            EXPECT_NE(result.err.find("holds no picture and no audio to remux"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir + "/out")) << name;
    }
}

TEST(Remux, AJumpInTheMillisecondTagsMovesPicturesAndAudioAlike) {
    // Five seconds missing from packet 12 on, as where a recorder paused.
    const size_t jumpPacket = 12;
    const uint32_t jumpMs = 5000;
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {"--tag", "ms"});
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    tarnel::PacketReader reader(packed);
    for (tarnel::Packet packet; reader.next(packet);) {
        // Every packet from number 12 on is moved by the same amount, so the tags jump once and
        // then go on in their usual steps.
        if (packet.index < jumpPacket) continue;
        packet.header.tag += jumpMs;
        tarnel::writePacketHeader(packet.header, reinterpret_cast<uint8_t*>(&bytes[packet.offset]));
    }
    std::string jumped = dir + "/jumped.tpk";
    writeFile(jumped, bytes);
    ToolResult result = runTool({"remux", "--tag", "ms", jumped, "-o", dir + "/out.mkv"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Packets are 40 ms apart, so number 12 is due at 12 * 40 = 480 ms, and its altered tag says
    // 480 + 5000 = 5480.
    EXPECT_NE(result.err.find("packet 12: its tag says 5480 ms where the stream is at 480 ms"), std::string::npos)
        << result.err;

    auto streams = readContainer(dir + "/out.mkv");
    const ContainerStream& video = streams[AVMEDIA_TYPE_VIDEO];
    ASSERT_EQ(video.packets.size(), 25u);
    // Picture 11 stays at 0.44 s and picture 12 moves from 0.48 to 5.48 s. The packets are
    // compared in stored order, which works because this clip's pictures are stored in the order
    // they are shown.
    for (size_t k = 0; k < video.packets.size(); ++k)
        EXPECT_NEAR(video.seconds(video.packets[k].pts), k * 0.04 + (k >= jumpPacket ? 5 : 0), 1e-9) << k;
    // The audio of packet 12 on follows the tags too: all of it, 5 s later.
    const ContainerStream& audio = streams[AVMEDIA_TYPE_AUDIO];
    // The audio runs for 4 s, well past the last picture, so its end shows that the part after the
    // video has moved as well.
    EXPECT_NEAR(audio.end(), 4.0 + 5, 1e-9);
    // Without --tag ms the tags are not read.
    ASSERT_EQ(runTool({"remux", "-q", jumped, "-o", dir + "/plain.mkv"}).exitCode, 0);
    // 25 pictures of 0.04 s end at 1.0 s, as if the tags had never been changed.
    EXPECT_NEAR(readContainer(dir + "/plain.mkv")[AVMEDIA_TYPE_VIDEO].end(), 1.0, 1e-9);
}

}  // namespace
}  // namespace tarnel_test
