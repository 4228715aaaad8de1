// tarnel decode, end to end on packed fixtures.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

// The size is used twice: it gives the byte length of one picture and the W and H expected in the
// y4m header. The name finds both the .m4v and its .framemd5, and it also becomes the test's name,
// so it may hold only letters, digits and underscores.
struct VideoCase {
    const char* name;  // fixture under video/, without .m4v
    int width;
    int height;
};

// B-pictures, none, xvidcore's packed B-pictures with not-coded VOPs, and both sizes.
const VideoCase kVideoCases[] = {
    {"mpeg4_352x288", 352, 288},      {"mpeg4_352x288_nob", 352, 288},  {"xvid_352x288", 352, 288},
    {"xvid_352x288_nob", 352, 288},   {"mpeg4_1280x720_nob", 1280, 720}, {"xvid_1280x720", 1280, 720},
    {"sample_352x288", 352, 288},
    {"mpeg4_2x2", 2, 2},              {"mpeg4_8190x2", 8190, 2},  // the smallest and the widest the size rule takes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VideoCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const VideoCase& video, std::ostream* os) { *os << video.name; }

class DecodeVideo : public testing::TestWithParam<VideoCase> {};

// The raw .yuv output is the anchor: its pictures are compared with the reference checksums, and
// the y4m body and the md5 report are then compared with the .yuv. A failure in the first
// comparison therefore makes the later ones say little about correctness.
TEST_P(DecodeVideo, PicturesMatchFfmpegFrameForFrameInEveryFormat) {
    const VideoCase& video = GetParam();
    std::string packed = packFixture(std::string("video/") + video.name + ".m4v");
    std::string dir = scratchDir();
    ASSERT_EQ(runTool({"decode", "-q", packed, "-o", dir + "/out.yuv"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", packed, "-o", dir + "/out.y4m"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", packed, "-o", dir + "/out.md5"}).exitCode, 0);

    // Planar 4:2:0 takes one Y byte per pixel and a quarter of that for each of U and V. For
    // 352x288 that is 101376 + 2 * 25344 = 152064 bytes, and for 2x2 it is 6. The cast comes first
    // so that the whole product is computed as size_t.
    const size_t pictureBytes = size_t(video.width) * video.height * 3 / 2;
    std::string i420 = readFile(dir + "/out.yuv");
    // A remainder means that the file ends inside a picture.
    EXPECT_EQ(i420.size() % pictureBytes, 0u);
    EXPECT_EQ(pictureMd5s(i420, pictureBytes), frameMd5s(fixture(std::string("video/") + video.name + ".framemd5")));

    std::string y4m = readFile(dir + "/out.y4m");
    // Only this prefix is compared, so parameters that follow the frame rate on the header line
    // are left open.
    std::string header = "YUV4MPEG2 W" + std::to_string(video.width) + " H" + std::to_string(video.height) + " F25:1";
    EXPECT_EQ(y4m.substr(0, header.size()), header);
    std::string frames;  // the y4m body without its markers must be the raw pictures
    // The stream header ends at the first newline. Were there none, npos + 1 would wrap to 0 and
    // the first marker check would fail on the header text.
    size_t at = y4m.find('\n') + 1;
    while (at < y4m.size()) {
        // This has to stop the test: each position is computed from the one before, so after a
        // misplaced marker the later ones mean nothing. The comparison also demands a bare marker,
        // without frame parameters.
        ASSERT_EQ(y4m.substr(at, 6), "FRAME\n");
        // At the end of a short file substr returns fewer bytes instead of failing, so a cut last
        // picture is caught by the comparison with the .yuv after the loop.
        frames += y4m.substr(at + 6, pictureBytes);
        at += 6 + pictureBytes;
    }
    EXPECT_EQ(frames, i420);

    // The checksum covers all pictures run together, not each one. Comparing the whole list also
    // rules out additional lines, and the second line is expected because the fixture is packed
    // without audio.
    EXPECT_EQ(readLines(dir + "/out.md5"),
              (std::vector<std::string>{"video md5 " + md5Hex(i420), "no audio"}));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeVideo, testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row drives both the packing and the checks. The codec name is passed to pack and also forms
// the test's name, while the rate is compared with the header of the WAV written by decode.
struct AudioCase {
    const char* codec;
    const char* file;       // under audio/
    const char* reference;  // ffmpeg's decode, s16le
    int sampleRate;
    double minSnrDb;  // 0: must equal ffmpeg's decode; the library's G.721 and Layer II are not ffmpeg's
    bool prefixed;
};

// Each codec appears twice with the same input and reference, so packing with --prefixed must not
// change the decoded samples.
const AudioCase kAudioCases[] = {
    {"mulaw", "mulaw_8k.ulaw", "mulaw_8k.ref.s16", 8000, 0, false},
    {"mulaw", "mulaw_8k.ulaw", "mulaw_8k.ref.s16", 8000, 0, true},
    {"g721", "g721_sine440.g726", "g721_sine440.ref.s16", 8000, 25, false},
    {"g721", "g721_sine440.g726", "g721_sine440.ref.s16", 8000, 25, true},
    {"mp2", "mp2_16k.mp2", "mp2_16k.ref.s16", 16000, 60, false},
    {"mp2", "mp2_16k.mp2", "mp2_16k.ref.s16", 16000, 60, true},
};

void PrintTo(const AudioCase& audio, std::ostream* os) {
    *os << audio.codec << (audio.prefixed ? " prefixed" : " plain");
}

class DecodeAudio : public testing::TestWithParam<AudioCase> {};

// The video is only a carrier for the audio here, and decode is given -a without -o. The raw
// output is checked against the reference first; the WAV and the md5 report are then checked
// against the raw output.
TEST_P(DecodeAudio, AllAudioComesOutAtTheCodecsRateInEveryFormat) {
    const AudioCase& audio = GetParam();
    std::vector<std::string> extra;
    if (audio.prefixed) extra.push_back("--prefixed");
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v", std::string("audio/") + audio.file, audio.codec, extra);
    std::string dir = scratchDir();
    ASSERT_EQ(runTool({"decode", "-q", packed, "-a", dir + "/out.wav"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", packed, "-a", dir + "/out.raw"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", packed, "-a", dir + "/out.md5"}).exitCode, 0);

    std::vector<int16_t> reference = s16le(readFile(fixture(std::string("audio/") + audio.reference)));
    std::string raw = readFile(dir + "/out.raw");
    std::vector<int16_t> samples = s16le(raw);
    // The count must match even for the codecs that are compared by signal-to-noise ratio, so lost
    // or added samples at the end are noticed there too.
    EXPECT_EQ(samples.size(), reference.size());
    // The exact comparison with 0 is sound because the value is a literal from the table and is
    // never computed.
    if (audio.minSnrDb == 0)
        EXPECT_EQ(samples, reference);
    else
        EXPECT_GE(snrDb(samples, reference), audio.minSnrDb);

    // libsndfile wants the format field zeroed before a file is opened for reading, and sf_open
    // then fills in the structure. No handle exists after a failed open, which is why sf_strerror
    // is asked with a null one.
    SF_INFO info = {};
    SNDFILE* wav = sf_open((dir + "/out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> fromWav(size_t(info.frames));
    // sf_read_short counts samples, not frames. The two are equal for a single channel, which is
    // checked below, so info.frames is both the size of the buffer and the number to read.
    sf_read_short(wav, fromWav.data(), info.frames);
    sf_close(wav);
    EXPECT_EQ(info.samplerate, audio.sampleRate);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(fromWav, samples);

    // The report is expected to be this one line: with no -o given, nothing is said about video.
    EXPECT_EQ(readLines(dir + "/out.md5"), std::vector<std::string>{"audio md5 " + md5Hex(raw)});
}

// The suffix is required because each codec occurs twice in the table and GoogleTest demands
// unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Codecs, DecodeAudio, testing::ValuesIn(kAudioCases), [](const auto& info) {
    return std::string(info.param.codec) + (info.param.prefixed ? "_prefixed" : "_plain");
});

// With "-" there is no extension to select a format, so this also fixes the defaults: y4m for
// pictures and WAV for audio. The files come from one run that writes both outputs, the piped
// bytes from two runs that write one each.
TEST(Decode, StandardOutputCarriesTheSameBytesAsAFile) {
    std::string packed = packFixture("video/mpeg4_352x288.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    ASSERT_EQ(runTool({"decode", "-q", packed, "-o", dir + "/out.y4m", "-a", dir + "/out.wav"}).exitCode, 0);
    ToolResult pictures = runTool({"decode", "-q", packed, "-o", "-"});
    ToolResult audio = runTool({"decode", "-q", packed, "-a", "-"});
    ASSERT_EQ(pictures.exitCode, 0) << pictures.err;
    ASSERT_EQ(audio.exitCode, 0) << audio.err;
    EXPECT_EQ(pictures.out, readFile(dir + "/out.y4m"));
    EXPECT_EQ(audio.out, readFile(dir + "/out.wav"));
}

// The fixture has no B-pictures, so packet n yields picture n. The five skipped packets still
// count as decoded, giving 5 + 10 = 15 packets, and the pictures written are 5 to 14. The run
// leaves out -q because the summary is part of the check.
TEST(Decode, SkipAndFramesSelectThePicturesOfThosePackets) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v");
    std::string out = scratchDir() + "/part.yuv";
    ToolResult result = runTool({"decode", packed, "--skip", "5", "--frames", "10", "-o", out});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("15 packets decoded (5 not written), 10 pictures"), std::string::npos) << result.err;
    std::vector<std::string> all = frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5"));
    EXPECT_EQ(pictureMd5s(readFile(out), 352 * 288 * 3 / 2),
              std::vector<std::string>(all.begin() + 5, all.begin() + 15));
}

TEST(Decode, SummaryCountsPacketsPicturesAudioAndRejects) {
    // The audio lasts 56 * 72 ms = 4.032 s, printed as 4.03. The 25 video packets carry 14 of its
    // frames and 42 packets follow for the rest, which makes 67.
    std::string packed = packFixture("video/mpeg4_352x288.m4v", "audio/mp2_16k.mp2", "mp2");
    ToolResult result = runTool({"decode", packed, "-o", scratchDir() + "/out.md5"});
    ASSERT_EQ(result.exitCode, 0);
    // 25 packets with video; past the video's 1 s the 72 ms frames each get
    // a packet of their own: 42 of the 56.
    EXPECT_NE(result.err.find("67 packets decoded,"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("25 pictures of 352x288 written"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("4.03 s of mp2 audio at 16000 Hz"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0 rejected packets"), std::string::npos) << result.err;
    // A carriage return would mean that a progress line was being redrawn in place, which has no
    // use when the error output is captured.
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "progress drawn on a pipe";
    EXPECT_TRUE(runTool({"decode", "--quiet", packed, "-o", scratchDir() + "/out.md5"}).err.empty());
}

// Sizes the library gives no whole picture of (odd: colour is missing in
// part or whole) are refused by every command that shows pictures, in the
// same words, naming the packet, leaving no output; pack keeps them
// (remux copies them) with the same words as a warning; --size says the same.
TEST(Decode, OddPictureSizesAreRefusedInOneWayByEveryCommand) {
    const std::string rule = " is not decoded: the library gives whole pictures of even width and height up to "
                             "921600 pixels (1280x720)";
    // These cover an odd width, an odd height, both at once, and two extremes. 8191x1 is far below
    // the pixel limit, so it is the odd size that gets it refused.
    for (const char* size : {"353x288", "352x287", "353x287", "1x1", "8191x1"}) {
        const std::string video = fixture(std::string("odd_size/mpeg4_") + size + ".m4v");
        const std::string dir = scratchDir(), packed = dir + "/odd.tpk";
        ToolResult pack = runTool({"pack", "--video", video, "-o", packed});
        ASSERT_EQ(pack.exitCode, 0) << pack.err;
        EXPECT_NE(pack.err.find(video + ": picture 0: picture size " + size + rule + "; packed for remux only"),
                  std::string::npos)
            << pack.err;
        const std::vector<std::vector<std::string>> commands = {
            {"decode", packed, "-o", dir + "/out.y4m"},   {"decode", packed, "-o", dir + "/out.yuv"},
            {"decode", packed, "-o", dir + "/out.md5"},   {"snapshot", packed, "--packet", "1", "-o", dir + "/out.png"},
            {"contact", packed, "-o", dir + "/out.png"},     {"frames", packed, "-o", dir + "/out.csv"},
        };
        // The output path must stay last in each command, because command.back() is used to check
        // that no file was left. Snapshot asks for packet 1, yet the refusal is still expected at
        // packet 0.
        for (const auto& command : commands) {
            ToolResult result = runTool(command);
            EXPECT_EQ(result.exitCode, 1) << size << " " << command[0] << " " << command.back();
            EXPECT_FALSE(std::filesystem::exists(command.back())) << command.back();
            EXPECT_NE(result.err.find("tarnel: " + packed + ": packet 0: picture size " + size + rule + "\n"),
                      std::string::npos)
                << result.err;
        }
        // The sample itself has an even size, so the refusal can come only from the option, and
        // the message names --size in place of a file and packet.
        ToolResult option = runTool({"decode", std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_mulaw.tpk", "--size", size, "-o",
                                     dir + "/sized.md5"});
        EXPECT_EQ(option.exitCode, 1);
        EXPECT_NE(option.err.find("--size: picture size " + std::string(size) + rule), std::string::npos) << option.err;
    }
}

TEST(Decode, SizeOptionOverridesTheVolHeaderAndIsChecked) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v");
    std::string out = scratchDir() + "/out.y4m";
    ASSERT_EQ(runTool({"decode", "-q", packed, "--size", "640x480", "-o", out}).exitCode, 0);
    EXPECT_EQ(readFile(out).substr(0, 25), "YUV4MPEG2 W640 H480 F25:1");
    // Each smaller picture sits in the top left corner, each plane of it,
    // on black (Y 16, U and V 128).
    const std::string large = scratchDir() + "/large.yuv", own = scratchDir() + "/own.yuv";
    ASSERT_EQ(runTool({"decode", "-q", packed, "--size", "640x480", "-o", large}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", packed, "-o", own}).exitCode, 0);
    const std::string placed = readFile(large), pictures = readFile(own);
    // The loop below steps through both files picture by picture, 460800 bytes in one and 152064
    // in the other. With unequal counts, substr could be asked to start past the end and would
    // throw.
    ASSERT_EQ(placed.size() / (640 * 480 * 3 / 2), pictures.size() / (352 * 288 * 3 / 2));
    std::string corners, expected;
    for (size_t at = 0, from = 0; at < placed.size(); at += 640 * 480 * 3 / 2, from += 352 * 288 * 3 / 2) {
        size_t plane = at, ownPlane = from;
        for (int p = 0; p < 3; ++p) {
            // Plane 0 is Y at full size; planes 1 and 2 are U and V at half the width and height.
            const int width = p ? 320 : 640, height = p ? 240 : 480, ownWidth = p ? 176 : 352, ownHeight = p ? 144 : 288;
            const char black = p ? char(128) : char(16);
            for (int row = 0; row < height; ++row) {
                corners += placed.substr(plane + size_t(row) * width, size_t(width));
                // A Y row above 288 is the picture's own 352 bytes followed by 288 black ones;
                // rows 288 to 479 are black throughout. The chroma planes follow the same pattern
                // with 176 + 144 bytes and 144 picture rows.
                expected += row < ownHeight ? pictures.substr(ownPlane + size_t(row) * ownWidth, size_t(ownWidth)) +
                                                  std::string(size_t(width - ownWidth), black)
                                            : std::string(size_t(width), black);
            }
            plane += size_t(width) * height;
            ownPlane += size_t(ownWidth) * ownHeight;
        }
    }
    // EXPECT_EQ would print both strings on a mismatch, at 460800 bytes for each picture.
    EXPECT_TRUE(corners == expected) << "pictures of a smaller VOL are not in the top left corner on black";
    // A VOL larger than the decoder would lose its pictures: an error instead.
    ToolResult small = runTool({"decode", packed, "--size", "176x144", "-o", out});
    EXPECT_EQ(small.exitCode, 1);
    EXPECT_NE(small.err.find(packed + ": packet 0: its VOL header's 352x288 does not fit --size 176x144"),
              std::string::npos)
        << small.err;
    // In turn: no height, a zero width, an odd width, and 2073600 pixels against the limit of
    // 921600.
    for (const char* bad : {"352", "0x288", "353x288", "1920x1080"}) {
        ToolResult result = runTool({"decode", packed, "--size", bad, "-o", out});
        EXPECT_EQ(result.exitCode, 1) << bad;
        EXPECT_NE(result.err.find("--size"), std::string::npos) << result.err;
    }
}

TEST(Samples, BundledStreamsDecodeWhole) {
    struct Case {
        const char* file;
        const char* audio;
    };
    // At 25 pictures a second, 100 pictures last 4 s. The mp2 stream is slightly longer because
    // its frames are 72 ms each: 56 of them make 4.032 s.
    const Case cases[] = {
        {"sample_352x288_mulaw.tpk", "4.00 s of mulaw audio at 8000 Hz"},
        {"sample_352x288_g721.tpk", "4.00 s of g721 audio at 8000 Hz"},
        {"sample_352x288_mp2.tpk", "4.03 s of mp2 audio at 16000 Hz"},
    };
    for (const Case& sample : cases) {
        std::string path = std::string(TARNEL_SAMPLE_DIR) + "/" + sample.file;
        ToolResult result = runTool({"decode", path, "-o", scratchDir() + "/out.md5"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("100 packets decoded, 100 pictures of 352x288 written, " + std::string(sample.audio) +
                                  ", 0 rejected packets."),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
}  // namespace tarnel_test

namespace tarnel_test {
namespace {

TEST(Decode, SeveralInputsGiveOneMd5ReportEach) {
    std::string dir = scratchDir();
    // The two inputs differ on purpose, one with audio and one without, so that swapped or merged
    // reports would show.
    std::string a = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {}, "a.tpk");
    std::string b = packFixture("video/xvid_352x288.m4v", "", "", {}, "b.tpk");
    ASSERT_EQ(runTool({"decode", "-q", a, "-o", dir + "/a.md5"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", b, "-o", dir + "/b.md5"}).exitCode, 0);
    ToolResult both = runTool({"decode", a, b, "-o", dir + "/both.md5"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(countLines(both.err, " packets decoded, "), 2u) << both.err;
    // The joint report is each input's own report, unchanged, under a line naming the file, in the
    // order of the command line.
    std::vector<std::string> expected{"file " + a};
    for (const std::string& line : readLines(dir + "/a.md5")) expected.push_back(line);
    expected.push_back("file " + b);
    for (const std::string& line : readLines(dir + "/b.md5")) expected.push_back(line);
    EXPECT_EQ(readLines(dir + "/both.md5"), expected);

    // The format has to be given here, since standard output defaults to y4m, which is refused for
    // several inputs as shown below.
    ToolResult piped = runTool({"decode", "-q", a, b, "--format", "md5", "-o", "-"});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, readFile(dir + "/both.md5"));
    ToolResult pictures = runTool({"decode", a, b, "-o", dir + "/both.y4m"});
    EXPECT_EQ(pictures.exitCode, 2);
    EXPECT_NE(pictures.err.find("several inputs need md5 output"), std::string::npos) << pictures.err;
}

}  // namespace
}  // namespace tarnel_test
