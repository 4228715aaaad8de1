// tarnel info and tarnel pack: what the packets hold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

// Checks the tool's info and pack commands by running them on fixture streams and comparing the
// printed table, JSON and error text with expected values. Most tests build a packet stream with
// packFixture, run info on it through runTool and let parseInfo turn the table into one InfoLine
// per packet. Expected values come from files beside the fixtures, from a second output of the
// tool, or from arithmetic on chunk lengths and picture intervals. Each test makes its own
// streams, so the tests need no order, but the memory test changes ASAN_OPTIONS for the whole
// process and puts it back before it ends.
struct InfoLine {
    size_t index;
    uint64_t offset;
    int length;
    uint32_t tag;
    std::string layout, codec;
    int leading, trailing, chunkSize, videoBytes;
    std::string vops;
};

// Reads the table only: the first blank line ends it, and the summary after that is left to tests
// that search the text. Output without rows gives an empty vector, so callers that loop over the
// result need their own check that it holds something.
std::vector<InfoLine> parseInfo(const std::string& text) {
    std::vector<InfoLine> lines;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields(line);
        InfoLine info;
        // The extraction follows the table's column order and splits on white space, so every
        // column must print exactly one word. A packet without pictures therefore shows "-" in the
        // last column, not nothing.
        fields >> info.index >> info.offset >> info.length >> info.tag >> info.layout >> info.codec >> info.leading >>
            info.trailing >> info.chunkSize >> info.videoBytes >> info.vops;
        lines.push_back(info);
    }
    return lines;
}

// One decimal number a line, in packet order. std::stoi throws on a line that doesn't begin with a
// number, which fails the calling test.
std::vector<int> sizes(const std::string& video) {
    std::vector<int> result;
    for (const auto& line : readLines(fixture("video/" + video + ".sizes"))) result.push_back(std::stoi(line));
    return result;
}

TEST(Info, OnePacketPerCodedPictureAsFfmpegSplitsTheStream) {
    for (const char* video : {"mpeg4_352x288", "xvid_352x288", "mpeg4_1280x720_nob"}) {
        std::string packed = packFixture(std::string("video/") + video + ".m4v");
        ToolResult result = runTool({"info", packed});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<InfoLine> lines = parseInfo(result.out);
        std::vector<int> expected = sizes(video);
        // Must stop the test on a mismatch, since the loop indexes `expected` by the table's rows.
        ASSERT_EQ(lines.size(), expected.size()) << video;
        // Rebuilt from the lengths alone, so a gap or overlap between packets shows up. With a
        // first picture of 1000 bytes the first length is 1032, and the second packet must start
        // at offset 1032.
        uint64_t offset = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].index, i);
            EXPECT_EQ(lines[i].offset, offset);
            EXPECT_EQ(lines[i].videoBytes, expected[i]) << video << " packet " << i;
            // These streams are packed without audio, so a packet is its video plus 32 bytes.
            EXPECT_EQ(lines[i].length, 32 + expected[i]);
            // One letter stands for each VOP, so a length of one means one coded picture in the
            // packet.
            EXPECT_EQ(lines[i].vops.size(), 1u);
            offset += uint64_t(lines[i].length);
        }
        EXPECT_EQ(lines[0].vops, "I");
    }
}

TEST(Info, PictureTypesFollowTheEncodersGroupOfPictures) {
    struct Case {
        const char* video;
        const char* firstTypes;  // -g 12 -bf 2 gives I P B B P B B ...; xvidcore adds N after B pairs
    };
    const Case cases[] = {{"mpeg4_352x288", "IPBBPBBPBBIBBPBB"}, {"mpeg4_352x288_nob", "IPPPPPPPPPPPIPPP"},
                          {"xvid_352x288", "IPBBNPBBNPBBNIBB"}};
    for (const Case& test : cases) {
        std::vector<InfoLine> lines = parseInfo(runTool({"info", packFixture(std::string("video/") + test.video + ".m4v")}).out);
        std::string types;
        // The bound on lines.size() makes a short table fail the comparison below instead of
        // reading past the end.
        for (size_t i = 0; i < 16 && i < lines.size(); ++i) types += lines[i].vops;
        EXPECT_EQ(types, test.firstTypes) << test.video;
    }
}

TEST(Info, SummaryGivesSizeAudioAndRejects) {
    std::string packed = packFixture("video/mpeg4_352x288.m4v", "audio/g721_sine440.g726", "g721");
    ToolResult result = runTool({"info", packed});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("picture size 352x288, time base 25, B-pictures allowed"), std::string::npos) << result.out;
    // 32000 samples / 8000 Hz = 4.00 s.
    EXPECT_NE(result.out.find("audio g721: 32000 samples, 4.00 s at 8000 Hz"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("0 packets the library would reject"), std::string::npos) << result.out;
}

// Quotes, control characters and bytes that are not UTF-8 in a file name
// still give valid JSON; the stray byte becomes U+FFFD.
TEST(Info, JsonIsValidWhateverTheFileName) {
    // A hex escape swallows every hex digit that follows it: here the backslash ends \x01 and the
    // dot ends \xff, so a letter such as "a" put after either would change the byte.
    std::string name = scratchDir() + "/odd \"name\"\t\x01\\\xff.tpk";
    writeFile(name, readFile(std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_mulaw.tpk"));
    ToolResult json = runTool({"info", "--json", name});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // With exceptions turned off, bad JSON gives a discarded value, so the next line can show the
    // start of the output.
    nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out.substr(0, 200);
    // The 5 bytes cut off are \xff and ".tpk"; the replacement character's three UTF-8 bytes take
    // the place of the stray one.
    EXPECT_EQ(report["file"], name.substr(0, name.size() - 5) + "\xef\xbf\xbd.tpk");
    EXPECT_EQ(report["summary"]["packets"], 100);
}

TEST(Info, JsonCarriesTheSameFieldsAsTheTable) {
    std::string packed = packFixture("video/xvid_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {"--prefixed"});
    ToolResult table = runTool({"info", packed});
    ToolResult json = runTool({"info", "--json", packed});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::vector<InfoLine> lines = parseInfo(table.out);
    nlohmann::json report = nlohmann::json::parse(json.out);
    // The loop indexes both reports with one counter, so their sizes must agree first.
    ASSERT_EQ(report["packets"].size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json& record = report["packets"][i];
        const InfoLine& line = lines[i];
        EXPECT_EQ(record["index"], line.index);
        EXPECT_EQ(record["offset"], line.offset);
        EXPECT_EQ(record["length"], line.length);
        EXPECT_EQ(record["tag"], line.tag);
        EXPECT_EQ(record["layout"], "prefixed");
        EXPECT_EQ(record["audio_codec"], "mulaw");
        EXPECT_EQ(record["audio_codec_code"], 0);
        EXPECT_EQ(record["leading_chunks"], line.leading);
        EXPECT_EQ(record["trailing_chunks"], line.trailing);
        // With --prefixed the chunk size counts 28 bytes on top of the 160 of mu-law data.
        EXPECT_EQ(record["chunk_size"], 160 + 28);
        EXPECT_EQ(record["video_bytes"], line.videoBytes);
        // The table's "-" placeholder has no place in JSON, where a packet without pictures has an
        // empty string.
        EXPECT_EQ(record["pictures"], line.vops == "-" ? "" : line.vops);
        EXPECT_TRUE(record["problem"].is_null());
    }
    const nlohmann::json& summary = report["summary"];
    EXPECT_EQ(summary["width"], 352);
    EXPECT_EQ(summary["height"], 288);
    // Comparing parsed values, not text, leaves the key order and the spelling of 4.0 free.
    EXPECT_EQ(summary["audio"], nlohmann::json::parse(R"([{"codec": "mulaw", "samples": 32000, "sample_rate": 8000, "seconds": 4.0}])"));
    EXPECT_EQ(summary["rejected"], 0);
    EXPECT_EQ(summary["damage"], nlohmann::json::array());
    EXPECT_TRUE(summary["error"].is_null());
    EXPECT_EQ(summary["losses"], 0);
    EXPECT_EQ(summary["corrupted_pictures"], 0);
    EXPECT_EQ(summary["video_damaged"], nlohmann::json::array());
}

// A chunk of chunkSize bytes decodes to chunkSamples samples, so it lasts chunkSamples /
// sampleRate seconds: 20 ms for mulaw, 40 ms for g721 and 72 ms for mp2 in the cases below.
struct SpreadCase {
    const char* codec;
    const char* audio;
    int chunkSize;
    int chunkSamples;
    int sampleRate;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SpreadCase. Without it a failure would print the parameter's raw bytes.
void PrintTo(const SpreadCase& spread, std::ostream* os) { *os << spread.codec; }

class PackSpread : public testing::TestWithParam<SpreadCase> {};

// Every chunk is in exactly one packet, in order: chunk c, starting at
// c * samples / rate seconds, leads the packet of the 40 ms picture
// interval it starts in when it starts in the first half, else trails it.
TEST_P(PackSpread, ChunksGoToThePictureIntervalTheyStartIn) {
    const SpreadCase& test = GetParam();
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v", std::string("audio/") + test.audio, test.codec,
                                     {"--tag", "ms"});
    std::vector<InfoLine> lines = parseInfo(runTool({"info", packed}).out);
    size_t fileBytes = readFile(fixture(std::string("audio/") + test.audio)).size();
    // Runs on across packets and is never reset, which is what proves the chunks are in file
    // order.
    size_t chunk = 0;
    for (const InfoLine& line : lines) {
        EXPECT_EQ(line.chunkSize, test.chunkSize);
        // With --tag ms the tag is the start of the packet's interval, and at 40 ms a picture it
        // is a multiple of 40.
        EXPECT_EQ(line.tag % 40, 0u);
        uint32_t intervalStartMs = line.tag;
        // Checks the next `count` chunks against one half of the interval. Chunk 1 of mulaw starts
        // at 20 ms and so trails packet 0; chunk 1 of g721 starts at 40 ms and leads packet 40;
        // chunk 1 of mp2 starts at 72 ms, 32 ms into its interval, and trails packet 40.
        auto place = [&](int count, bool leading) {
            for (int i = 0; i < count; ++i, ++chunk) {
                double startMs = 1000.0 * double(chunk) * test.chunkSamples / test.sampleRate;
                EXPECT_GE(startMs, intervalStartMs + (leading ? 0 : 20)) << "chunk " << chunk;
                EXPECT_LT(startMs, intervalStartMs + (leading ? 20 : 40)) << "chunk " << chunk;
            }
        };
        // Leading chunks must be placed first, because each call moves `chunk` on.
        place(line.leading, true);
        place(line.trailing, false);
        // An interval with neither a picture nor a chunk start must give no packet.
        EXPECT_TRUE(line.leading + line.trailing > 0 || line.videoBytes > 0) << "empty packet " << line.index;
    }
    // Rounds up, as a short last chunk counts too: 161 bytes at 160 a chunk make 2. Equality shows
    // that none was dropped or repeated.
    EXPECT_EQ(chunk, (fileBytes + size_t(test.chunkSize) - 1) / size_t(test.chunkSize));
}

// The codec doubles as the test name's suffix, which must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, PackSpread,
                         testing::Values(SpreadCase{"mulaw", "mulaw_8k.ulaw", 160, 160, 8000},
                                         SpreadCase{"g721", "g721_sine440.g726", 160, 320, 8000},
                                         SpreadCase{"mp2", "mp2_16k.mp2", 144, 1152, 16000}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST(Pack, FrameRateOptionSetsThePictureInterval) {
    // At 50 fps every 20 ms mu-law chunk starts exactly at its packet's interval.
    std::string packed =
        packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {"--fps", "50", "--tag", "ms"});
    std::vector<InfoLine> lines = parseInfo(runTool({"info", packed}).out);
    // 4000 ms / 20 ms = 200 intervals, each with one chunk.
    ASSERT_EQ(lines.size(), 200u);  // 4 s of audio
    for (const InfoLine& line : lines) {
        EXPECT_EQ(line.tag, 20 * line.index);
        EXPECT_EQ(line.leading, 1);
        EXPECT_EQ(line.trailing, 0);
    }
    // A zero rate, text, a zero denominator and a negative rate: none gives a picture interval.
    for (const char* bad : {"0", "abc", "25/0", "-5"}) {
        ToolResult result = runTool({"pack", "--video", fixture("video/mpeg4_352x288_nob.m4v"), "--fps", bad, "-o",
                                     scratchDir() + "/x.tpk"});
        EXPECT_EQ(result.exitCode, 1) << bad;
        EXPECT_NE(result.err.find("--fps: '" + std::string(bad) + "' is not a rate"), std::string::npos) << result.err;
    }
}

// Pictures are counted and timed as decode shows them: in xvidcore's packed
// B-picture stream not-coded VOPs give none, so counting VOPs would make
// the tags run past the audio. At 6 fps the 24 or 25 pictures last about
// as long as the 4 s of audio.
TEST(Pack, CountsAndTimesPicturesAsDecodeShowsThem) {
    constexpr double kIntervalMs = 1000.0 / 6;
    constexpr double kAudioMs = 4000;
    for (const char* video : {"xvid_352x288", "mpeg4_352x288", "xvid_352x288_nob"}) {
        SCOPED_TRACE(video);
        std::string m4v = fixture(std::string("video/") + video + ".m4v");
        std::string packed = scratchDir() + "/clip.tpk";
        ToolResult pack = runTool({"pack", "--video", m4v, "--audio", fixture("audio/mulaw_8k.ulaw"), "--codec",
                                   "mulaw", "--fps", "6", "--tag", "ms", "-o", packed});
        ASSERT_EQ(pack.exitCode, 0) << pack.err;
        // The framemd5 file has an entry for each decoded picture, so its count leaves out VOPs
        // that show nothing.
        size_t pictures = frameMd5s(fixture(std::string("video/") + video + ".framemd5")).size();
        // The leading space keeps 24 from matching the end of a number such as 124.
        EXPECT_NE(pack.err.find(" " + std::to_string(pictures) + " pictures at 6/1 fps"), std::string::npos)
            << pack.err;
        ToolResult decode = runTool({"decode", packed, "-o", scratchDir() + "/out.md5"});
        EXPECT_NE(decode.err.find(std::to_string(pictures) + " pictures of 352x288 written"), std::string::npos)
            << decode.err;

        // The first picture starts at 0, so the last of 24 starts at 23 * 166.7 = 3833 ms, and the
        // last of 25 at 4000 ms.
        double lastPictureMs = double(pictures - 1) * kIntervalMs;
        uint32_t lastVideoTag = 0;
        for (const InfoLine& line : parseInfo(runTool({"info", packed}).out))
            if (line.videoBytes > 0) lastVideoTag = std::max(lastVideoTag, line.tag);
        // The extra millisecond allows for tags being whole numbers. Counting not-coded VOPs as
        // pictures would push the last tag beyond it.
        EXPECT_LE(lastVideoTag, lastPictureMs + 1);
        // Holds the fixtures to what the test relies on, video about as long as the audio: 24
        // pictures end at 4000 ms and 25 at 4167 ms, both within one interval.
        EXPECT_NEAR(lastPictureMs + kIntervalMs, kAudioMs, kIntervalMs + 1);
    }
}

TEST(Pack, TagsCountPacketsByDefault) {
    std::vector<InfoLine> lines = parseInfo(runTool({"info", packFixture("video/mpeg4_352x288.m4v")}).out);
    // Without this an empty table would pass, as the loop would check nothing.
    ASSERT_FALSE(lines.empty());
    for (const InfoLine& line : lines) EXPECT_EQ(line.tag, line.index);
}

TEST(Pack, WritesToStandardOutput) {
    std::string packed = packFixture("video/mpeg4_352x288.m4v", "audio/mp2_16k.mp2", "mp2");
    ToolResult result =
        runTool({"pack", "-q", "--video", fixture("video/mpeg4_352x288.m4v"), "--audio", fixture("audio/mp2_16k.mp2"),
                 "--codec", "mp2", "-o", "-"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The comparison covers every byte, zeros included, so anything else printed to standard
    // output would fail it.
    EXPECT_EQ(result.out, readFile(packed));
}

}  // namespace
}  // namespace tarnel_test

namespace tarnel_test {
namespace {

TEST(Info, SeveralFilesGiveOneReportEach) {
    std::string dir = scratchDir();
    std::string video = packFixture("video/xvid_352x288.m4v", "", "", {}, "video.tpk");
    std::string both = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mp2_16k.mp2", "mp2", {}, "both.tpk");
    ToolResult text = runTool({"info", video, both});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // A result of 0 means that the output begins with this line.
    EXPECT_EQ(text.out.find("file " + video + "\n"), 0u) << text.out;
    size_t second = text.out.find("\nfile " + both + "\n");
    ASSERT_NE(second, std::string::npos) << text.out;
    // Cut before the second report, so that its text can't satisfy the checks on the first.
    std::string first = text.out.substr(0, second);
    // A video-only file says so; VOP types come in the order I, P, B, S, N.
    EXPECT_NE(first.find("\n31 VOPs: I 3 P 6 B 15 N 7\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nno audio\n"), std::string::npos) << first;
    // 56 chunks of 1152 samples make 64512.
    EXPECT_NE(text.out.find("audio mp2: 64512 samples", second), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("no audio", second), std::string::npos);

    // The missing file stands between two good ones, so the array must stay well formed around a
    // failed input and still hold the report that follows.
    ToolResult json = runTool({"info", "--json", video, dir + "/missing.tpk", both});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_NE(json.err.find(dir + "/missing.tpk: cannot open"), std::string::npos) << json.err;
    EXPECT_NE(json.err.find("1 of 3 inputs failed"), std::string::npos) << json.err;
    EXPECT_EQ(json.out.substr(0, 2), "[\n");
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "\n]\n");
    // nlohmann::json sorts object keys when parsing, so the order of the VOP types can only be
    // checked on the raw text.
    nlohmann::json reports = nlohmann::json::parse(json.out);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["file"], video);
    EXPECT_EQ(reports[1]["file"], both);
    // The VOP types in the order I, P, B, S, N.
    EXPECT_NE(json.out.find(R"("vop_types":{"I":3,"P":6,"B":15,"N":7})"), std::string::npos) << json.out;
}

TEST(Pack, DryRunChecksSeveralStreamsAndWritesNothing) {
    std::string dir = scratchDir();
    std::string bad = dir + "/bad.m4v";
    // The length is needed because the literal holds zero bytes: without it the string would end
    // after 5 bytes instead of 16.
    writeFile(bad, std::string("RIFF\x10\0\0\0AVI LIST", 16));
    ToolResult result = runTool({"pack", "--dry-run", "--video", fixture("video/mpeg4_352x288.m4v"), "--video", bad,
                                 "--video", fixture("video/xvid_352x288.m4v"), "--audio", fixture("audio/mp2_16k.mp2"),
                                 "--codec", "mp2"});
    EXPECT_EQ(result.exitCode, 1);
    // The 25 pictures fill 25 packets up to 1000 ms. Chunks start every 72 ms, so chunks 14 (1008
    // ms) to 55 (3960 ms) come later, each in an interval of its own: 25 + 42 = 67.
    EXPECT_NE(result.err.find(fixture("video/mpeg4_352x288.m4v") +
                              ": would make 67 packets, 25 pictures at 25/1 fps, 56 mp2 chunks, plain layout\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(bad + ": looks like an AVI file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(fixture("video/xvid_352x288.m4v") + ": would make "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("1 of 3 inputs failed"), std::string::npos) << result.err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
        << "only the bad input";

    ToolResult several = runTool({"pack", "--video", fixture("video/mpeg4_352x288.m4v"), "--video",
                                  fixture("video/xvid_352x288.m4v"), "-o", dir + "/x.tpk"});
    // Misuse of the command line exits with 2; an input that fails, as above, exits with 1.
    EXPECT_EQ(several.exitCode, 2);
    EXPECT_NE(several.err.find("several --video need --dry-run"), std::string::npos) << several.err;
}

// Packing reads its inputs a picture at a time: a stream 64 times as long
// (12 MB) takes hardly more memory, far less than it holds.
TEST(Pack, MemoryStaysFlatAsTheInputGrows) {
    std::string dir = scratchDir();
    std::string once = readFile(fixture("video/sample_352x288.m4v")), many;
    for (int i = 0; i < 64; ++i) many += once;
    writeFile(dir + "/long.m4v", many);
    // AddressSanitizer's quarantine keeps freed blocks, which would look like growth.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Copied before setenv, which may invalidate the pointer getenv returned. From here on
    // `sanitizer` only tells whether the variable was set.
    const std::string saved = sanitizer ? sanitizer : "";
    // Options are separated by colons and a later one overrides an earlier one, so the caller's
    // other settings stay in force for the tool, which inherits this environment.
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
    std::vector<long> peaks;
    // The short input must run first: peaks[0] is the baseline that peaks[1] is measured against.
    for (const std::string& video : {fixture("video/sample_352x288.m4v"), dir + "/long.m4v"}) {
        ToolResult result = runTool({"pack", "-q", "--video", video, "-o", dir + "/out.tpk"});
        // EXPECT, not ASSERT, which would return before the environment is restored.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        peaks.push_back(result.maxResidentKb);
    }
    // A variable that was unset must be removed again, not left empty, so that later tests see the
    // environment they started with.
    if (sanitizer)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    // Under AddressSanitizer its allocator's own bookkeeping grows by about
    // an eighth of the input too (1.5 MB seen), so the bound there is looser;
    // the plain build holds the tool to the eighth.
    const long bound = long(many.size() / (sanitizer ? 4 : 8) / 1024);
    // Taking the difference cancels the memory the tool needs for any input. For 12 MB the bound
    // is about 1.5 MB, or 3 MB under the sanitizer, so holding the whole input would exceed
    // either.
    EXPECT_LT(peaks[1] - peaks[0], bound) << peaks[0] << " KB, then " << peaks[1] << " KB";
}

}  // namespace
}  // namespace tarnel_test
