// tarnel remux's exports end to end: time ranges, joined segment files,
// wall-clock times, manifests and verify; and tarnel frames. Every picture
// is checked by ffmpeg's bit-exact decode against the elementary stream's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "container_check.h"
#include "stream/packet_stream.h"
#include "tool_runner.h"

namespace tarnel_test {
namespace {

namespace fs = std::filesystem;

// Takes the half-open range from begin up to but not including end, so slice(all, 32, 63) has 31
// entries. The end must not lie past the list.
std::vector<std::string> slice(const std::vector<std::string>& all, size_t begin, size_t end) {
    return {all.begin() + long(begin), all.begin() + long(end)};
}

std::string creationTime(const std::string& path) {
    std::string out = commandOutput("ffprobe -v error -show_entries format_tags=creation_time -of default=nw=1:nk=1 " +
                                    shellWord(path));
    // Takes the first line without its newline. A file without the tag gives no output, and so an
    // empty string, which the undated join expects.
    return out.substr(0, out.find('\n'));
}

// Times are in seconds on the container's own timeline, not on the wall clock; the wall clock is
// in the text.
struct Cue {
    double begin, end;
    std::string text;
};

// The time track's cues, as libavformat reads them back.
std::vector<Cue> timeCues(const std::string& path) {
    auto streams = readContainer(path);
    // Looked up with count first, because operator[] would add an empty subtitle stream to the
    // map.
    if (!streams.count(AVMEDIA_TYPE_SUBTITLE)) return {};
    const ContainerStream& track = streams[AVMEDIA_TYPE_SUBTITLE];
    std::vector<Cue> cues;
    for (const ContainerPacket& packet : track.packets) {
        // mov_text samples begin with the text's length.
        std::string text = track.codec == AV_CODEC_ID_MOV_TEXT ? packet.data.substr(2) : packet.data;
        if (text.empty()) continue;  // MP4 fills the time between cues with empty samples
        cues.push_back({track.seconds(packet.pts), track.seconds(packet.pts + packet.duration), text});
    }
    return cues;
}

double ffmpegAudioSeconds(const std::string& path, int sampleRate) {
    // The decode is 16-bit, so two bytes make a sample, and the audio has to be mono: 19840 bytes
    // are 9920 samples, or 1.24 s at 8000 Hz.
    return double(ffmpegAudio(path).size() / 2) / sampleRate;
}

// The display times ffmpeg gives the decoded pictures, from the first one.
std::vector<double> shownTimes(const std::string& path) {
    // Run for the framemd5 file it writes beside the video, which the next line reads; the MD5s
    // themselves are not needed here.
    ffmpegPictureMd5s(path);
    std::vector<double> times = frameTimes(path + ".framemd5");
    for (double& time : times) time -= times.front();
    return times;
}

struct RangeCase {
    const char* name;
    const char* video;  // fixture under video/, without .m4v
    const char* container;
    const char* from;
    const char* to;
    size_t atFrom;  // the picture at --from: the last at or before it
    size_t intra;   // the I-VOP it is decoded from
    size_t end;     // the first picture at or after --to
    double chunkSeconds;  // how far the audio may be from the pictures' span: a copied chunk, or exact
    bool packedPairs = false;  // B-VOPs packed behind reference VOPs, as libxvid stores them
};

// sample_352x288: 100 pictures at 25 fps, I-VOPs at 0, 25, 50, 75, with
// 160-sample mu-law chunks (20 ms). xvid_352x288: B-pictures, I-VOPs at 0
// and 13 in display order (decode order I0 P3 B1 B2 ...).
const RangeCase kRangeCases[] = {
    {"between_pictures_mp4", "sample_352x288", "mp4", "1.3", "2.5", 32, 25, 63, 0},  // mu-law as FLAC: exact
    {"clock_times_mov", "sample_352x288", "mov", "00:01.3", "0:00:02.500", 32, 25, 63, 0.02},
    {"on_an_intra_picture_mkv", "sample_352x288", "mkv", "2", "3.1", 50, 50, 78, 0.02},
    {"between_pictures_mkv", "sample_352x288", "mkv", "1.3", "2.5", 32, 25, 63, 0.02},
    {"b_pictures_mp4", "xvid_352x288", "mp4", "0.3", "0.62", 7, 0, 16, 0},
    {"b_pictures_mkv", "xvid_352x288", "mkv", "0.3", "0.62", 7, 0, 16, 0.02},
    {"packed_b_frames_mp4", "xvid_352x288", "mp4", "0.3", "0.62", 7, 0, 16, 0, true},
    {"packed_b_frames_mkv", "xvid_352x288", "mkv", "0.1", "0.62", 2, 0, 16, 0.02, true},
};

class ExportRange : public testing::TestWithParam<RangeCase> {};

// Cuts one packed recording and compares the result with the fixture's own MD5s and times.
// Matroska and the MP4 family get different checks, as they differ in whether the pictures between
// the I-VOP and the start are shown.
TEST_P(ExportRange, ShowsThePicturesFromTheOneAtFromToTheLastBeforeToWithTheirAudio) {
    const RangeCase& range = GetParam();
    std::string packed = packFixture(std::string("video/") + range.video + ".m4v", "audio/mulaw_8k.ulaw", "mulaw");
    // Done after packing, so the same fixture and the same expected pictures serve for packed
    // B-frames.
    if (range.packedPairs) packed = withPackedPairs(packed);
    std::string out = scratchDir() + "/cut." + range.container;
    ToolResult result = runTool({"remux", "-q", packed, "-o", out, "--from", range.from, "--to", range.to});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::vector<std::string> all = frameMd5s(fixture(std::string("video/") + range.video + ".framemd5"));
    std::vector<double> allTimes = frameTimes(fixture(std::string("video/") + range.video + ".framemd5"));
    // The length of what was asked for, moved to whole pictures: from picture 32 to 63 is 31
    // pictures of 0.04 s, or 1.24 s.
    const double span = allTimes[range.end] - allTimes[range.atFrom];
    std::vector<double> times = shownTimes(out);
    if (std::string(range.container) == "mkv") {
        // No edit list: the pictures from the I-VOP are shown, the one at
        // --from as far after the first as in the stream; the audio starts there.
        EXPECT_EQ(ffmpegPictureMd5s(out), slice(all, range.intra, range.end));
        // How long the decoder's run-up lasts: from the I-VOP at picture 25 to picture 32 is 7
        // pictures, or 0.28 s.
        const double lead = allTimes[range.atFrom] - allTimes[range.intra];
        ASSERT_EQ(times.size(), range.end - range.intra);
        EXPECT_NEAR(times[range.atFrom - range.intra], lead, 1e-3);
        auto streams = readContainer(out);
        const ContainerStream& video = streams[AVMEDIA_TYPE_VIDEO];
        const ContainerStream& audio = streams[AVMEDIA_TYPE_AUDIO];
        // Compares the first packets of both streams, so it checks when the audio starts, not just
        // how long it is. A copied chunk cannot be split, hence the tolerance of one chunk.
        EXPECT_NEAR(audio.seconds(audio.packets.front().pts) - video.seconds(video.packets.front().pts), lead,
                    range.chunkSeconds + 1e-3);
    } else {
        // The edit list hides the pictures before the one at --from, which is at 0.
        EXPECT_EQ(ffmpegPictureMd5s(out), slice(all, range.atFrom, range.end));
        ASSERT_FALSE(times.empty());
        // The last picture shown is the one before end: picture 62 comes 30 pictures after picture
        // 32, at 1.2 s.
        EXPECT_NEAR(times.back(), allTimes[range.end - 1] - allTimes[range.atFrom], 1e-3);
        auto streams = readContainer(out);
        // A cut from picture 32 to 63 shows 31 pictures but must hold more video packets than
        // that, the hidden run-up from picture 25 included. Where there is no run-up, the 1 taken
        // off lets an equal number pass.
        EXPECT_GT(streams[AVMEDIA_TYPE_VIDEO].packets.size(), range.end - range.atFrom - (range.atFrom > range.intra ? 0 : 1))
            << "the pictures from the I-VOP are in the file";
    }
    // The audio covers the requested span in both kinds of container: in Matroska it starts at the
    // picture asked for, not at the I-VOP.
    EXPECT_NEAR(ffmpegAudioSeconds(out, 8000), span, range.chunkSeconds + 1e-9);
}

// The case names become part of the test names, so googletest needs them unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cuts, ExportRange, testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes the same cut twice, once in seconds and once by wall clock, and requires the same pictures
// and audio. The clock times carry no zone and are taken in that of the start: 10:00:01.3 is 1.3 s
// after 10:00:00+01:00.
TEST(Export, ARangeByWallClockIsTheSameRangeDated) {
    std::string packed = packFixture("video/sample_352x288.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    ASSERT_EQ(runTool({"remux", "-q", packed, "-o", dir + "/seconds.mkv", "--from", "1.3", "--to", "2.5"}).exitCode, 0);
    ToolResult result = runTool({"remux", "-q", packed, "-o", dir + "/dated.mkv", "--start", "2026-12-23T10:00:00+01:00",
                                 "--from", "2026-12-23T10:00:01.3", "--to", "2026-12-23T10:00:02.5"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/dated.mkv"), ffmpegPictureMd5s(dir + "/seconds.mkv"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both recordings' raw audio.
    EXPECT_TRUE(ffmpegAudio(dir + "/dated.mkv") == ffmpegAudio(dir + "/seconds.mkv"));
    // Matroska's 0 is the I-VOP the picture at --from is decoded from, 1 s
    // in: 09:00:01 in UTC.
    EXPECT_EQ(creationTime(dir + "/dated.mkv"), "2026-12-23T09:00:01.000000Z");
    // The cues start at the picture at --from, 1.28 s in, which Matroska
    // shows 0.28 s after that I-VOP.
    std::vector<Cue> cues = timeCues(dir + "/dated.mkv");
    // The cut runs from 1.28 s to 2.52 s, which touches two clock seconds: one cue until 2 s, and
    // one from there to the end.
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "2026-12-23 10:00:01");
    EXPECT_NEAR(cues[0].begin, 0.28, 1e-9);
    // The first cue is a partial second, 2 - 1.28 = 0.72 s long.
    EXPECT_NEAR(cues[0].end, 0.28 + 0.72, 1e-9);
    EXPECT_EQ(cues[1].text, "2026-12-23 10:00:02");
    // The last cue ends with the cut rather than with its second: 2.52 - 1.28 = 1.24 s after the
    // first cue begins.
    EXPECT_NEAR(cues[1].end, 0.28 + 1.24, 1e-9);
}

// Unlike the end of a RangeCase, lastShown is inclusive: the cut that ends before picture 63 has
// 62 here.
struct DatedCutCase {
    const char* name;
    const char* video;  // fixture under video/, without .m4v
    const char* container;
    const char* from;
    const char* to;
    size_t firstShown;  // the picture a player shows first: the I-VOP in Matroska, else the one at --from
    size_t lastShown;
};

// Pictures as in kRangeCases, 25 a second.
const DatedCutCase kDatedCutCases[] = {
    {"sample_mkv", "sample_352x288", "mkv", "1.3", "2.5", 25, 62},
    {"sample_mp4", "sample_352x288", "mp4", "1.3", "2.5", 32, 62},
    {"sample_mov", "sample_352x288", "mov", "1.3", "2.5", 32, 62},
    {"b_pictures_mkv", "xvid_352x288", "mkv", "0.3", "0.62", 0, 15},
    {"b_pictures_mp4", "xvid_352x288", "mp4", "0.3", "0.62", 7, 15},
};

class ExportDatedCut : public testing::TestWithParam<DatedCutCase> {};

// The file's 0 on the wall clock (creation_time) and the manifest's first
// and last picture are those of the pictures a player shows, at the times
// ffmpeg shows them.
TEST_P(ExportDatedCut, CreationTimeAndManifestAreThoseOfThePicturesShown) {
    const DatedCutCase& cut = GetParam();
    std::string packed = packFixture(std::string("video/") + cut.video + ".m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string out = scratchDir() + "/cut." + cut.container;
    ToolResult result = runTool({"remux", "-q", packed, "-o", out, "--start", "2026-12-23T10:00:00Z", "--from", cut.from,
                                 "--to", cut.to, "--manifest"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<double> recorded = frameTimes(fixture(std::string("video/") + cut.video + ".framemd5"));
    // Gives a picture's wall-clock time as the manifest writes it: picture 32, 1.28 s in, becomes
    // 10:00:01.280+00:00. Hour and minute are fixed text, so the fixture's pictures must lie
    // within the first minute.
    auto wallText = [&](size_t picture) {
        char text[40];
        std::snprintf(text, sizeof text, "2026-12-23T10:00:%06.3f+00:00", recorded[picture] - recorded[0]);
        return std::string(text);
    };
    ffmpegPictureMd5s(out);
    // Read as the file gives them, since the wall clock at the file's 0 is worked out below from
    // where its first picture lies.
    std::vector<double> shown = frameTimes(out + ".framemd5");
    // Both ends count: pictures 25 to 62 are 38.
    ASSERT_EQ(shown.size(), cut.lastShown + 1 - cut.firstShown);
    std::ifstream in(out + ".manifest.json");
    const nlohmann::json output = nlohmann::json::parse(in)["outputs"][0];
    EXPECT_NEAR(output["first_picture"]["time"].get<double>(), shown.front(), 1e-3);
    EXPECT_NEAR(output["last_picture"]["time"].get<double>(), shown.back(), 1e-3);
    EXPECT_EQ(output["first_picture"]["wallclock"], wallText(cut.firstShown));
    EXPECT_EQ(output["last_picture"]["wallclock"], wallText(cut.lastShown));
    // MP4 and QuickTime keep whole seconds.
    const double atZero = recorded[cut.firstShown] - recorded[0] - shown.front();
    char expected[40];
    if (std::string(cut.container) == "mkv")
        std::snprintf(expected, sizeof expected, "2026-12-23T10:00:%09.6fZ", atZero);
    else
        std::snprintf(expected, sizeof expected, "2026-12-23T10:00:%02d.000000Z", int(atZero));
    EXPECT_EQ(creationTime(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ExportDatedCut, testing::ValuesIn(kDatedCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three 4 s segments named by their starts, the third after a 2 s gap.
std::vector<std::string> daySegments(const std::string& video = "video/sample_352x288.m4v") {
    std::vector<std::string> segments;
    // A segment of the default video has 100 pictures at 25 a second, so the second one, from
    // 10:00:04, ends at 10:00:08, and the third starts at 10:00:10. The file names follow the
    // cam_%Y%m%dT%H%M%S pattern the tests pass to the tool.
    for (const char* start : {"100000", "100004", "100010"})
        segments.push_back(packFixture(video, "audio/mulaw_8k.ulaw", "mulaw", {}, std::string("cam_20261223T") + start + ".tpk"));
    return segments;
}

// What the tool is told of the wall clock: nothing, the first segment's start, or a start for each
// segment through its name. The gap between segments can be known from the names alone.
enum class Dating { None, Start, Names };

struct JoinCase {
    const char* name;
    const char* container;
    Dating dating;  // the names give each segment's start, so the gap; --start only the first's
    bool timeTrack;
};

class ExportJoin : public testing::TestWithParam<JoinCase> {};

// Joins the three segments and checks pictures, audio, creation time and cues against one
// timeline, whose third segment starts at 10 s if the names date it and at 8 s if not.
TEST_P(ExportJoin, SegmentsGoOnOneTimelineWithTheirGapAndTheirWallClock) {
    const JoinCase& join = GetParam();
    std::vector<std::string> segments = daySegments();
    std::string out = scratchDir() + "/day." + join.container;
    std::vector<std::string> args{"remux", "-q", "--join"};
    // The order given is the order of joining, so the segments are passed by start time.
    args.insert(args.end(), segments.begin(), segments.end());
    args.insert(args.end(), {"-o", out});
    if (join.dating == Dating::Names) args.insert(args.end(), {"--start-from-name", "cam_%Y%m%dT%H%M%S"});
    if (join.dating == Dating::Start) args.insert(args.end(), {"--start", "2026-12-23T10:00:00Z"});
    if (!join.timeTrack) args.push_back("--no-time-track");
    ToolResult result = runTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Without the later segments' starts, each goes on where the one before ended.
    const bool gap = join.dating == Dating::Names;

    // The segments are packed from the same fixture, so the expected pictures are its list three
    // times over.
    std::vector<std::string> one = frameMd5s(fixture("video/sample_352x288.framemd5"));
    std::vector<std::string> three = one;
    three.insert(three.end(), one.begin(), one.end());
    three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(ffmpegPictureMd5s(out), three);
    std::vector<double> times = shownTimes(out);
    ASSERT_EQ(times.size(), 300u);
    // With 100 pictures a segment, index 100 starts the second one, 199 is its last, at 4 + 99 x
    // 0.04 = 7.96 s, and 200 starts the third.
    EXPECT_NEAR(times[100], 4.0, 1e-3);   // the second segment right after the first
    EXPECT_NEAR(times[199], 7.96, 1e-3);
    EXPECT_NEAR(times[200], gap ? 10.0 : 8.0, 1e-3);  // the gap kept
    auto streams = readContainer(out);
    // This is where the audio track ends, not how much audio it has: the third segment's 4 s start
    // at 10 s or at 8 s.
    EXPECT_NEAR(streams[AVMEDIA_TYPE_AUDIO].end(), gap ? 14.0 : 12.0, 1e-9);
    // Matroska keeps the gap; MP4's FLAC fills the frame the gap begins in
    // with silence, QuickTime's PCM all of it.
    const std::string container = join.container;
    const double decoded = !gap || container == "mkv" ? 12.0 : container == "mp4" ? 12.288 : 14.0;
    // For MP4, 12.288 s give or take 0.288 accepts 12 to 12.576 s, since the silence added depends
    // on where in a FLAC frame the gap begins. The other containers have to match exactly.
    EXPECT_NEAR(ffmpegAudioSeconds(out, 8000), decoded, container == "mp4" ? 0.288 : 1e-9);
    EXPECT_EQ(creationTime(out), join.dating == Dating::None ? "" : "2026-12-23T10:00:00.000000Z");

    std::vector<Cue> cues = timeCues(out);
    // Cues need a wall clock, so an undated join has no time track even where the case leaves it
    // switched on. The stream is looked up with count, as operator[] would create it.
    if (!join.timeTrack || join.dating == Dating::None) {
        EXPECT_EQ(streams.count(AVMEDIA_TYPE_SUBTITLE), 0u);
        return;
    }
    EXPECT_EQ(streams[AVMEDIA_TYPE_SUBTITLE].codec, container == "mkv" ? AV_CODEC_ID_SUBRIP : AV_CODEC_ID_MOV_TEXT);
    // One cue a second, none in the gap.
    std::vector<std::string> expected;
    // With the gap, seconds 8 and 9 are left out and the third segment's cues start at 10. There
    // are twelve cues either way.
    for (int second : gap ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}
                          : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        char text[32];
        std::snprintf(text, sizeof text, "2026-12-23 10:00:%02d", second);
        expected.push_back(text);
    }
    // Fatal, as the loop below indexes both lists by the same number.
    ASSERT_EQ(cues.size(), expected.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].text, expected[i]) << i;
        // The text before the seconds is 17 characters long, so the rest of the cue ending in 07
        // is 7. As the file's 0 is 10:00:00, that is also where the cue has to begin.
        double second = std::stod(expected[i].substr(17));
        EXPECT_NEAR(cues[i].begin, second, 1e-9) << i;
        EXPECT_NEAR(cues[i].end, second + 1, 1e-9) << i;
    }
}

// The last case keeps the time track on without any date, which checks that the tool then writes
// none.
const JoinCase kJoinCases[] = {
    {"mkv", "mkv", Dating::Names, true},
    {"mp4", "mp4", Dating::Names, true},
    {"mov", "mov", Dating::Names, true},
    {"mkv_no_time_track", "mkv", Dating::Names, false},
    {"mp4_first_start_only", "mp4", Dating::Start, true},
    {"mkv_undated", "mkv", Dating::None, true},
};

INSTANTIATE_TEST_SUITE_P(Containers, ExportJoin, testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ExportPlays : public testing::TestWithParam<const char*> {};

// Brings together what a player may stumble over: B-pictures, a start between I-VOPs, the gap
// before the third segment, where 10.5 s lies, and a subtitle track.
TEST_P(ExportPlays, GStreamersPlaybinPlaysACutOfJoinedSegmentsWithItsTimeTrack) {
    std::vector<std::string> segments = daySegments("video/xvid_352x288.m4v");
    std::string out = scratchDir() + "/cut." + GetParam();
    std::vector<std::string> args{"remux", "-q", "--join"};
    args.insert(args.end(), segments.begin(), segments.end());
    args.insert(args.end(), {"-o", out, "--start-from-name", "cam_%Y%m%dT%H%M%S", "--from", "0.3", "--to", "10.5"});
    ASSERT_EQ(runTool(args).exitCode, 0);
    // Checked first, because playback of a file that lacks the time track would succeed as well.
    ASSERT_FALSE(timeCues(out).empty());
    playsToTheEnd(out);
}

INSTANTIATE_TEST_SUITE_P(Containers, ExportPlays, testing::Values("mkv", "mp4", "mov"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Export, ARangeOfJoinedSegmentsSpansTheGap) {
    std::vector<std::string> segments = daySegments();
    std::string out = scratchDir() + "/evening.mp4";
    std::vector<std::string> args{"remux", "-q", "--join"};
    args.insert(args.end(), segments.begin(), segments.end());
    // 7.5 s is 3.5 s into the second segment, or 87.5 pictures, so the cut starts at picture 87.
    args.insert(args.end(), {"-o", out, "--start-from-name", "cam_%Y%m%dT%H%M%S", "--from", "2026-12-23T10:00:07.5",
                             "--to", "2026-12-23T10:00:11"});
    ToolResult result = runTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // 7.48 s is picture 87 of the second segment (its I-VOP at 75); 11 s is
    // picture 25 of the third.
    std::vector<std::string> one = frameMd5s(fixture("video/sample_352x288.framemd5"));
    // 13 pictures are left of the second segment and 25 come from the third, whose picture 25 lies
    // exactly at the end and is left out: 38 in all.
    std::vector<std::string> expected = slice(one, 87, 100);
    std::vector<std::string> third = slice(one, 0, 25);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(ffmpegPictureMd5s(out), expected);
    std::vector<double> times = shownTimes(out);
    ASSERT_EQ(times.size(), 38u);
    // Index 13 is the third segment's first picture, at 10 s, and the cut starts at 7.48 s, which
    // leaves 2.52 s.
    EXPECT_NEAR(times[13], 2.52, 1e-3);  // 10 s, after the gap
    std::vector<Cue> cues = timeCues(out);
    ASSERT_FALSE(cues.empty());
    EXPECT_EQ(cues.front().text, "2026-12-23 10:00:07");
    // The range ends exactly at 10:00:11, so that second gets no cue.
    EXPECT_EQ(cues.back().text, "2026-12-23 10:00:10");
}

// A file holds one picture size, so the join goes on in a second file, with -2 added to its name.
// Each output is checked against its own fixture, and the second has to be dated by its own
// segment, not by the first.
TEST(Export, ASizeChangeInAJoinGoesOnInTheNextFileAtItsWallClock) {
    std::string dir = scratchDir();
    std::string small = packFixture("video/mpeg4_352x288_nob.m4v", "", "", {}, "cam_20261223T100000.tpk");
    std::string large = packFixture("video/xvid_1280x720.m4v", "", "", {}, "cam_20261223T100005.tpk");
    // Run without -q, as the notice about the second file is looked for in the error output.
    ToolResult result = runTool({"remux", "--join", small, large, "-o", dir + "/day.mkv", "--start-from-name",
                                 "cam_%Y%m%dT%H%M%S"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("1280x720: continuing in " + dir + "/day-2.mkv"), std::string::npos) << result.err;
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/day.mkv"), frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5")));
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/day-2.mkv"), frameMd5s(fixture("video/xvid_1280x720.framemd5")));
    EXPECT_EQ(creationTime(dir + "/day-2.mkv"), "2026-12-23T10:00:05.000000Z");
    EXPECT_EQ(timeCues(dir + "/day-2.mkv").front().text, "2026-12-23 10:00:05");
}

// Cuts pictures 32 to 62 out of one G.721 recording and checks the manifest's figures against the
// known fixture, the sizes on disk and sha256sum. The input's entry tells what was read, the
// output's what was written and shown.
TEST(Export, TheManifestRecordsWhatWentInAndCameOut) {
    std::string packed = packFixture("video/sample_352x288.m4v", "audio/g721_sine440.g726", "g721");
    std::string dir = scratchDir();
    std::string out = dir + "/cut.mp4";
    ToolResult result = runTool({"remux", "-q", packed, "-o", out, "--start", "2026-12-23T10:00:00+01:00", "--from",
                                 "1.3", "--to", "2.5", "--manifest"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(out + ".manifest.json");
    nlohmann::json manifest = nlohmann::json::parse(in);
    // TARNEL_VERSION has to be a string literal, as it is joined to the text before it at compile
    // time.
    EXPECT_EQ(manifest["tool"], "tarnel " TARNEL_VERSION);
    EXPECT_EQ(manifest["command"][1], "remux");
    // The manifest records the range moved to pictures, not the times typed: 1.3 becomes 32 x 0.04
    // = 1.28, and 2.5 becomes 63 x 0.04 = 2.52.
    EXPECT_DOUBLE_EQ(manifest["from"].get<double>(), 1.28);
    EXPECT_DOUBLE_EQ(manifest["to"].get<double>(), 2.52);
    const nlohmann::json& input = manifest["inputs"][0];
    // Recorded relative to the manifest's folder, so the files can be moved together and still be
    // verified.
    EXPECT_EQ(input["path"], "packed.tpk");
    EXPECT_EQ(input["bytes"].get<uint64_t>(), fs::file_size(packed));
    EXPECT_EQ(input["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(input["start"], "2026-12-23T10:00:00.000+01:00");
    EXPECT_EQ(input["packets"]["first"], 25);  // the I-VOP before --from
    EXPECT_EQ(input["packets"]["last"], 62);   // the last picture before --to
    // First and last are both counted: 62 - 25 + 1 = 38 packets.
    EXPECT_EQ(input["packets"]["count"], 38);
    // The span starts at the picture asked for, although the packets read begin earlier, at the
    // I-VOP.
    EXPECT_DOUBLE_EQ(input["span"]["from"].get<double>(), 1.28);
    EXPECT_DOUBLE_EQ(input["span"]["to"].get<double>(), 2.52);
    EXPECT_EQ(input["rejected_packets"], 0);
    EXPECT_EQ(input["damage"].size(), 0u);
    const nlohmann::json& output = manifest["outputs"][0];
    EXPECT_EQ(output["path"], "cut.mp4");
    EXPECT_EQ(output["bytes"].get<uint64_t>(), fs::file_size(out));
    EXPECT_EQ(output["pictures"], 38);  // 31 shown, 7 hidden before them
    EXPECT_DOUBLE_EQ(output["first_picture"]["time"].get<double>(), 0);
    // Measured in the output: picture 62 is 30 pictures after the first one shown, 30 x 0.04 = 1.2
    // s.
    EXPECT_DOUBLE_EQ(output["last_picture"]["time"].get<double>(), 1.2);
    // Keeps the zone given with the start instead of turning the time into UTC, as the file's
    // creation time does.
    EXPECT_EQ(output["first_picture"]["wallclock"], "2026-12-23T10:00:01.280+01:00");
    EXPECT_EQ(output["last_picture"]["wallclock"], "2026-12-23T10:00:02.480+01:00");
    EXPECT_EQ(output["video"], "copy");
    EXPECT_EQ(output["audio"]["codec"], "g721");
    EXPECT_EQ(output["audio"]["as"], "flac");
    // The audio matches the shown span, 2.52 - 1.28, without the hidden run-up.
    EXPECT_DOUBLE_EQ(output["audio"]["seconds"].get<double>(), 1.24);
    EXPECT_EQ(timeCues(out).size(), 2u);  // 10:00:01 and 10:00:02
    EXPECT_EQ(output["time_track_cues"], 2);
    // sha256sum's view of the same files.
    std::string sums = commandOutput("cd " + shellWord(dir) + " && sha256sum packed.tpk cut.mp4");
    EXPECT_NE(sums.find(input["sha256"].get<std::string>() + "  packed.tpk"), std::string::npos) << sums;
    EXPECT_NE(sums.find(output["sha256"].get<std::string>() + "  cut.mp4"), std::string::npos) << sums;
}

TEST(Export, ACutOfADamagedFileIsPlannedFromAllItsBytesAndItsDamageRecorded) {
    std::string packed = packFixture("video/sample_352x288.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    std::vector<size_t> offsets = packetOffsets(bytes);
    // Overwrites packets 30 and 31 with a fixed pattern. The file keeps its length, so the offsets
    // taken before still hold for the later packets.
    for (size_t i = offsets[30]; i < offsets[32]; ++i) bytes[i] = char(i * 7919 >> 5);
    std::string damaged = dir + "/damaged.tpk";
    writeFile(damaged, bytes);
    // The cut starts at the I-VOP of picture 50, after the damage, which it
    // does not read again: its output is clean.
    ToolResult result = runTool({"remux", "-q", damaged, "-o", dir + "/cut.mp4", "--from", "2.2", "--to", "3", "--manifest"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The pictures keep the times their VOPs carry across the damage.
    std::vector<std::string> all = frameMd5s(fixture("video/sample_352x288.framemd5"));
    // If times were counted from the packets that survived, two missing ones would shift the cut
    // by two pictures.
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/cut.mp4"), slice(all, 55, 75));
    std::ifstream in(dir + "/cut.mp4.manifest.json");
    nlohmann::json manifest = nlohmann::json::parse(in);
    // Damage counts for the part of the input that went into the cut, so this list is empty
    // although the file is damaged further ahead.
    EXPECT_EQ(manifest["inputs"][0]["damage"].size(), 0u);
    EXPECT_EQ(manifest["inputs"][0]["packets"]["first"], 48);  // packets 30 and 31 are gone: picture 50 is packet 48
    // A range over the damage reports it and records it.
    result = runTool({"remux", "-q", damaged, "-o", dir + "/early.mp4", "--to", "2", "--manifest"});
    // Exit code 3 stands for an export that was finished in spite of damage: the manifest is there
    // to be read below.
    ASSERT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("damaged bytes skipped at offset " + std::to_string(offsets[30])), std::string::npos)
        << result.err;
    std::ifstream early(dir + "/early.mp4.manifest.json");
    const nlohmann::json damage = nlohmann::json::parse(early)["inputs"][0]["damage"];
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0]["offset"], offsets[30]);
    // The packet after the damage, 32 in the intact file, is the 31st one read and so has index
    // 30.
    EXPECT_EQ(damage[0]["next_packet"], 30);
}

// One change made to a finished export. The verdict is the word verify prints in front of the
// file's name.
struct TamperCase {
    const char* name;
    const char* file;  // changed after the export
    bool removed;      // else one byte is changed
    const char* verdict;
};

const TamperCase kTamperCases[] = {
    {"input_byte", "cam_20261223T100004.tpk", false, "DIFFERS"},
    {"output_byte", "day.mkv", false, "DIFFERS"},
    {"output_removed", "day.mkv", true, "MISSING"},
};

class ExportVerify : public testing::TestWithParam<TamperCase> {};

// Verifies the untouched export first, so that the failure afterwards can come from nothing but
// the one change. Inputs are covered as well as outputs.
TEST_P(ExportVerify, PassesThenNamesTheFileThatChanged) {
    std::vector<std::string> segments = daySegments("video/xvid_352x288_nob.m4v");
    std::string dir = scratchDir();
    std::vector<std::string> args{"remux", "-q", "--join"};
    args.insert(args.end(), segments.begin(), segments.end());
    args.insert(args.end(), {"-o", dir + "/day.mkv", "--start-from-name", "cam_%Y%m%dT%H%M%S", "--manifest"});
    ASSERT_EQ(runTool(args).exitCode, 0);
    // From another folder: the manifest's paths are beside it.
    fs::current_path(fs::temp_directory_path());
    ToolResult clean = runTool({"verify", dir + "/day.mkv.manifest.json"});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    // Three input segments and one output make four files.
    EXPECT_EQ(countLines(clean.out, "OK "), 4u) << clean.out;
    EXPECT_NE(clean.out.find("all 4 files match"), std::string::npos) << clean.out;

    const TamperCase& tamper = GetParam();
    std::string changed = dir + "/" + tamper.file;
    if (tamper.removed) {
        fs::remove(changed);
    } else {
        std::string bytes = readFile(changed);
        // Flips the lowest bit of the middle byte. The size stays the same, so the change shows in
        // the hash alone.
        bytes[bytes.size() / 2] ^= 1;
        writeFile(changed, bytes);
    }
    ToolResult result = runTool({"verify", dir + "/day.mkv.manifest.json"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(countLines(result.out, std::string(tamper.verdict) + " " + tamper.file), 1u) << result.out;
    // The unchanged files still have to be reported as OK: one bad file does not end the check.
    EXPECT_EQ(countLines(result.out, "OK "), 3u) << result.out;
    EXPECT_NE(result.err.find("1 of 4 files differ or are missing"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Changes, ExportVerify, testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The message is what follows the manifest's path and a colon in the error output.
struct BadManifestCase {
    const char* name;
    const char* text;
    const char* message;
};

// From text that is not JSON, through a missing list, to an incomplete entry. A negative size is
// treated like a missing one, with the same message.
const BadManifestCase kBadManifestCases[] = {
    {"not_json", "day.mkv OK", "not a JSON manifest"},
    {"no_inputs", "{\"outputs\": []}", "no \"inputs\" list"},
    {"no_hash", "{\"inputs\": [{\"path\": \"a.tpk\", \"bytes\": 1}], \"outputs\": []}",
     "an entry of \"inputs\" lacks its path, bytes or sha256"},
    {"negative_size", "{\"inputs\": [{\"path\": \"a.tpk\", \"bytes\": -1, \"sha256\": \"00\"}], \"outputs\": []}",
     "an entry of \"inputs\" lacks its path, bytes or sha256"},
};

class VerifyRefuses : public testing::TestWithParam<BadManifestCase> {};

// The exit code is 1, the same as for files that differ, so a script cannot take an unreadable
// manifest for a passed check.
TEST_P(VerifyRefuses, AManifestItCannotRead) {
    std::string manifest = scratchDir() + "/bad.manifest.json";
    writeFile(manifest, GetParam().text);
    ToolResult result = runTool({"verify", manifest});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(manifest + ": " + GetParam().message), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Manifests, VerifyRefuses, testing::ValuesIn(kBadManifestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The manifest for out.mkv would be written to out.mkv.manifest.json, which here is the recording
// itself. The tool has to notice before it writes anything.
TEST(Export, AManifestNamedAsTheInputIsRefused) {
    std::string dir = scratchDir();
    std::string input = dir + "/out.mkv.manifest.json";
    fs::rename(packFixture("video/xvid_352x288_nob.m4v"), input);
    const std::string before = readFile(input);
    ToolResult result = runTool({"remux", input, "-o", dir + "/out.mkv", "--manifest"});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    // Compared with a copy taken before the run, as an input opened for writing would already be
    // cut to nothing.
    EXPECT_TRUE(readFile(input) == before);
    EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
}

// Exit code 2 is for a command line that cannot be carried out as given, 1 for a range that turns
// out empty once it is placed on the recording's pictures.
struct ExportUsageCase {
    const char* name;
    std::vector<std::string> arguments;  // after "remux IN -o OUT.mkv"
    int exitCode;
    const char* message;
};

// The packed file's default name does not fit the cam_ pattern, which the second case relies on.
// In the last case the dash joins standard input to the file; it can be read just once, while a
// cut needs two passes.
const ExportUsageCase kExportUsageCases[] = {
    {"wall_clock_without_start", {"--from", "2026-12-23T10:00:01"}, 2, "give --start or --start-from-name too"},
    {"name_without_start", {"--start-from-name", "cam_%Y%m%dT%H%M%S"}, 2, "its name does not match"},
    {"bad_start", {"--start", "yesterday"}, 2, "give a date and time"},
    {"bad_time", {"--from", "1:2:3:4"}, 2, "give seconds (7.3), [HH:]MM:SS[.mmm]"},
    {"both_starts", {"--start", "2026-12-23T10:00:00", "--start-from-name", "x"}, 2, "not both"},
    {"to_before_from", {"--from", "3", "--to", "2"}, 1, "--to is not after the picture at --from"},
    {"live_input", {"--join", "-", "--from", "1"}, 2, "-: a cut, a join, a start or a manifest reads its inputs twice"},
};

class ExportUsage : public testing::TestWithParam<ExportUsageCase> {};

TEST_P(ExportUsage, IsAnErrorThatWritesNothing) {
    std::string packed = packFixture("video/sample_352x288.m4v");
    std::string dir = scratchDir() + "/out";
    // A new folder for the output alone, with the packed input outside it, so that its being empty
    // shows that neither an output nor a manifest was left behind.
    fs::create_directory(dir);
    std::vector<std::string> args{"remux", packed, "-o", dir + "/out.mkv"};
    args.insert(args.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ToolResult result = runTool(args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ExportUsage, testing::ValuesIn(kExportUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Moves the tags of packets 12 and later by five seconds and cuts by the resulting times, which
// shows that the cut follows the tags and not the number of pictures.
TEST(Export, MillisecondTagsSetTheTimesOfACut) {
    // Five seconds missing from packet 12 on, as where a recorder paused:
    // the cut from 5.5 s starts after the jump, at picture 12 (5.48 s).
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {"--tag", "ms"});
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    tarnel::PacketReader reader(packed);
    // The reader goes through the file on disk while the changes go into the copy in memory, so
    // its reading is not disturbed.
    for (tarnel::Packet packet; reader.next(packet);) {
        if (packet.index < 12) continue;
        packet.header.tag += 5000;
        // The header is rewritten in place with the same size, so the offsets of the packets after
        // it stay valid.
        tarnel::writePacketHeader(packet.header, reinterpret_cast<uint8_t*>(&bytes[packet.offset]));
    }
    std::string jumped = dir + "/jumped.tpk";
    writeFile(jumped, bytes);
    ToolResult result = runTool({"remux", "-q", "--tag", "ms", jumped, "-o", dir + "/cut.mp4", "--from", "5.5", "--to", "5.8"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> all = frameMd5s(fixture("video/xvid_352x288_nob.framemd5"));
    // With the jump, picture 20 is at 0.8 + 5 = 5.8 s, exactly the end asked for, and so is the
    // first one left out: pictures 12 to 19 remain.
    EXPECT_EQ(ffmpegPictureMd5s(dir + "/cut.mp4"), slice(all, 12, 20));
}

// The rate is passed on when the fixture is packed; the frames command itself is not told it.
struct FramesCase {
    const char* video;  // fixture under video/, without .m4v
    const char* fps;
};

class Frames : public testing::TestWithParam<FramesCase> {};

// Splits at bare commas without regard to quotes, which is enough as long as no field contains a
// comma.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        // getline yields nothing after a final comma, so an empty last field is added by hand: a
        // line of two values and a trailing comma has three fields.
        if (!line.empty() && line.back() == ',') fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

// Compares the table picture by picture with ffmpeg's list for the same stream: MD5s, times, and
// the place in the packed file.
TEST_P(Frames, RowsMatchFfmpegsFramemd5OfTheElementaryStream) {
    const std::string video = GetParam().video;
    std::string packed = packFixture("video/" + video + ".m4v", "", "", {"--fps", GetParam().fps});
    ToolResult csv = runTool({"frames", packed});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    auto rows = csvRows(csv.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"index", "packet", "offset", "vop", "pts", "wallclock", "bytes",
                                                  "corrupted", "md5"}));
    // With the header gone, row i is picture i.
    rows.erase(rows.begin());
    const std::string md5s = fixture("video/" + video + ".framemd5");
    std::vector<std::string> expected = frameMd5s(md5s);
    std::vector<double> times = frameTimes(md5s);
    // ffmpeg's framemd5 of the elementary stream, run now, is the committed one.
    const std::string elementary = scratchDir() + "/" + video + ".m4v";
    // Copied because ffmpegPictureMd5s writes its framemd5 file beside the video, which would
    // otherwise land among the fixtures.
    fs::copy_file(fixture("video/" + video + ".m4v"), elementary);
    // Tells a change in the installed ffmpeg apart from one in tarnel: if ffmpeg no longer agrees
    // with the committed list, the test stops here.
    ASSERT_EQ(ffmpegPictureMd5s(elementary), expected);
    ASSERT_EQ(rows.size(), expected.size());
    std::vector<size_t> offsets = packetOffsets(readFile(packed));
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 9u) << i;
        EXPECT_EQ(rows[i][0], std::to_string(i));
        // Looked up through the row's own packet number, not through i: pictures are listed in
        // display order, and with B-pictures that is not the packets' order.
        EXPECT_EQ(rows[i][2], std::to_string(offsets.at(std::stoul(rows[i][1])))) << i;
        EXPECT_NE(std::string("IPBS").find(rows[i][3]), std::string::npos) << i;
        EXPECT_NEAR(std::stod(rows[i][4]), times[i] - times[0], 1e-6) << i;
        // No start was given, so the wall clock column is there but empty.
        EXPECT_EQ(rows[i][5], "") << i;
        EXPECT_GT(std::stoul(rows[i][6]), 0u) << i;
        EXPECT_EQ(rows[i][7], "0") << i;
        EXPECT_EQ(rows[i][8], expected[i]) << i;
    }
    // --csv is the default; the JSON has the same rows; not both.
    ToolResult named = runTool({"frames", "--csv", packed});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, csv.out);
    ToolResult both = runTool({"frames", "--csv", "--json", packed});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.err.find("give --csv or --json, not both"), std::string::npos) << both.err;
    ToolResult json = runTool({"frames", "--json", packed});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    nlohmann::json objects = nlohmann::json::parse(json.out);
    ASSERT_EQ(objects.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(objects[i]["md5"], rows[i][8]);
        EXPECT_EQ(objects[i]["vop"], rows[i][3]);
        // The JSON has the packet as a number and the CSV as text, so it is turned into text to
        // compare.
        EXPECT_EQ(std::to_string(objects[i]["packet"].get<size_t>()), rows[i][1]);
    }
}

// The rates cover whole, fractional and variable ones. Tests are named after the video alone, so a
// video can be listed once.
INSTANTIATE_TEST_SUITE_P(Fixtures, Frames,
                         testing::Values(FramesCase{"xvid_352x288_nob", "25"}, FramesCase{"xvid_352x288", "25"},
                                         FramesCase{"mpeg4_176x144_30000_1001", "30000/1001"},
                                         FramesCase{"mpeg4_176x144_vfr", "30"}),
                         [](const auto& info) { return std::string(info.param.video); });

// Damages two packets and checks which of the remaining pictures are flagged: those that depend on
// the lost ones, but not those before them or from the next I-VOP on.
TEST(FramesTable, PicturesAfterDamageAreCorruptedUpToTheNextIntraPicture) {
    std::string packed = packFixture("video/sample_352x288.m4v");
    std::string dir = scratchDir();
    std::string bytes = readFile(packed);
    std::vector<size_t> offsets = packetOffsets(bytes);
    // Noise over packets 30 and 31: 32 to 49 predict from what it took; 50 is an I-VOP.
    for (size_t i = offsets[30]; i < offsets[32]; ++i) bytes[i] = char(i * 7919 >> 5);
    writeFile(dir + "/damaged.tpk", bytes);
    ToolResult result = runTool({"frames", dir + "/damaged.tpk", "--start", "2026-12-23T10:00:00", "-o", dir + "/rows.csv"});
    // Damage gives exit code 3, yet the table is written in full.
    EXPECT_EQ(result.exitCode, 3) << result.err;
    auto rows = csvRows(readFile(dir + "/rows.csv"));
    rows.erase(rows.begin());
    // 100 pictures less the two that were overwritten.
    ASSERT_EQ(rows.size(), 98u);
    for (const auto& row : rows) {
        size_t offset = std::stoul(row[2]);
        // Chosen by offset, because packet numbers after the damage are two lower than in the
        // intact file. Pictures 32 to 49 are flagged; 50 starts afresh.
        EXPECT_EQ(row[7], offset >= offsets[32] && offset < offsets[50] ? "1" : "0") << "offset " << offset;
    }
    // The start was given without a zone, so none is printed.
    EXPECT_EQ(rows[0][5], "2026-12-23T10:00:00.000");
    // Row 40 would be picture 40 if none were lost; two are, so it is 42, and 42 x 0.04 = 1.68 s.
    EXPECT_EQ(rows[40][5], "2026-12-23T10:00:01.680");  // packet 42: 1.68 s in
}

// Lists the second and third segments as one recording, with and without their starts. Picture
// numbers and times run on across the inputs, while packet numbers start again in each.
TEST(FramesTable, SeveralInputsAreOneRecordingWithTheGapsTheirStartsGive) {
    std::vector<std::string> segments = daySegments();
    for (bool named : {false, true}) {
        std::vector<std::string> args{"frames", segments[1], segments[2]};
        if (named) args.insert(args.end(), {"--start-from-name", "cam_%Y%m%dT%H%M%S"});
        ToolResult result = runTool(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto rows = csvRows(result.out);
        // One header row and 2 x 100 pictures.
        ASSERT_EQ(rows.size(), 201u);
        const auto& first = rows[101];  // the third segment's first picture
        EXPECT_EQ(first[0], "100");
        EXPECT_EQ(first[1], "0");
        // Dated by name, the segments start at 10:00:04 and 10:00:10, 6 s apart. Undated, the
        // second input follows on after the first one's 4 s.
        EXPECT_EQ(first[4], named ? "6.000000" : "4.000000");
        EXPECT_EQ(first[5], named ? "2026-12-23T10:00:10.000" : "");
        // The first input's last picture: 4 + 99 x 0.04 = 7.96 s past 10:00:00.
        EXPECT_EQ(rows[100][5], named ? "2026-12-23T10:00:07.960" : "");
    }
}

}  // namespace
}  // namespace tarnel_test
