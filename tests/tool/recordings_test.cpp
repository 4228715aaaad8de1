// Real recordings: damaged, cut and joined files, built here from the
// packed fixtures. Every row checks that decode writes every picture and
// audio sample the file still holds, that info counts the same, and that
// anything lost is named on standard error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

// Offset and length of one packet in a stream, with its counts as the header gives them. The
// length takes in the 32-byte header, the audio chunks and the video, so the audio takes length -
// 32 - videoBytes bytes.
struct PacketFields {
    size_t offset;
    size_t length;
    size_t chunks;
    size_t videoBytes;
};

// Reads the header fields of the packets that packetOffsets finds. The builders that damage or cut
// a stream call it on the whole stream first, since the headers they need are gone afterwards.
std::vector<PacketFields> packets(const std::string& stream) {
    std::vector<PacketFields> fields;
    for (size_t at : packetOffsets(stream)) {
        auto le32 = [&](size_t field) {
            uint32_t value;
            // A packet can start at any byte, so the field is copied out rather than read through
            // a uint32_t pointer, which would need alignment.
            std::memcpy(&value, stream.data() + at + field, 4);
            return value;
        };
        // Byte 24 counts the chunks after the video and byte 25 those ahead of it; only their sum
        // is kept. The cast to uint8_t comes first because char may be signed: a count of 200
        // would otherwise turn into -56 and then into a huge size_t.
        fields.push_back({at, le32(4), size_t(uint8_t(stream[at + 24])) + size_t(uint8_t(stream[at + 25])), le32(20)});
    }
    return fields;
}

// Totals over all parts of an output, so one value can be compared whether or not the tool split
// its files.
struct Counts {
    size_t pictures = 0;
    size_t samples = 0;
    bool operator==(const Counts& other) const { return pictures == other.pictures && samples == other.samples; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counts. Without it a failed comparison would show raw bytes.
void PrintTo(const Counts& counts, std::ostream* os) {
    *os << counts.pictures << " pictures, " << counts.samples << " samples";
}

// The pictures of out.y4m, out-2.y4m, ... and the samples of out.raw, out-2.raw, ...
Counts countOutputs(const std::string& dir) {
    Counts counts;
    // Part 1 has no suffix and later parts count from 2. One of the two files is enough to go on,
    // since a size change gives out-2.y4m but no out-2.raw; the first number with neither file
    // ends the loop. Files left in the directory by an earlier decode would be counted too.
    for (size_t part = 1;; ++part) {
        std::string suffix = part == 1 ? "" : "-" + std::to_string(part);
        std::string y4m = dir + "/out" + suffix + ".y4m", raw = dir + "/out" + suffix + ".raw";
        bool any = false;
        if (std::filesystem::exists(y4m)) {
            std::string bytes = readFile(y4m);
            int width = 0, height = 0;
            EXPECT_EQ(std::sscanf(bytes.c_str(), "YUV4MPEG2 W%d H%d", &width, &height), 2) << y4m;
            size_t header = bytes.find('\n') + 1;
            // A picture is the 6 bytes of "FRAME\n" and its 4:2:0 planes: 352x288 takes 6 + 152064
            // = 152070 bytes. The division rounds down, so a picture cut short at the end does not
            // count.
            counts.pictures += (bytes.size() - header) / (6 + size_t(width) * height * 3 / 2);
            any = true;
        }
        if (std::filesystem::exists(raw)) {
            // Raw audio has two bytes to a sample.
            counts.samples += readFile(raw).size() / 2;
            any = true;
        }
        if (!any) return counts;
    }
}

// What info --json counts: pictures per size, samples per codec.
Counts countInfo(const std::string& json) {
    Counts counts;
    // Malformed JSON throws here and fails the test. The object is deliberately usable with a
    // missing key: operator[] on a non-const json adds a null, and looping over null adds nothing
    // to the counts.
    nlohmann::json summary = nlohmann::json::parse(json)["summary"];
    for (const auto& size : summary["sizes"]) counts.pictures += size["pictures"].get<size_t>();
    for (const auto& audio : summary["audio"]) counts.samples += audio["samples"].get<size_t>();
    return counts;
}

// What a builder hands to the tests: the file it wrote and what the tool must make of it. The
// messages are parts of lines, looked up as substrings; other text on standard error does not fail
// a row.
struct Recording {
    std::string path;
    Counts expected;                     // what the file still holds
    int exitCode;                        // of decode
    std::vector<std::string> messages;  // on decode's standard error
};

// Holds for the files packed as mulaw only; the other codecs have chunks of other sizes, as the
// frames test lists them. A 32000-sample fixture makes 200 such chunks.
constexpr size_t kMulawChunkSamples = 160;

// Packs one video and one audio fixture and returns the path of the result. A failed pack is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value, so the
// path comes back even then. The extra options go last on the command line.
std::string packInto(const std::string& dir, const std::string& name, const std::string& video,
                     const std::string& audio, const std::string& codec, const std::vector<std::string>& extra = {}) {
    std::string out = dir + "/" + name;
    std::vector<std::string> args{"pack", "-q", "--video", fixture("video/" + video), "--audio",
                                  fixture("audio/" + audio), "--codec", codec, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolResult result = runTool(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return out;
}

// The expected number of pictures comes from the fixture's own md5 list, not from the tool under
// test. The name is given without its extension.
size_t framesOf(const std::string& video) { return frameMd5s(fixture("video/" + video + ".framemd5")).size(); }

// 300 KB of random bytes over the middle of four joined 100-picture files:
// the packet whose header is ahead of them is still delivered, the ones
// whose headers they hit are lost, the rest is found again.
Recording damagedMiddle(const std::string& dir) {
    std::string one = readFile(packInto(dir, "one.tpk", "sample_352x288.m4v", "mulaw_8k.ulaw", "mulaw"));
    std::string stream = one + one + one + one;
    // The damage starts wherever a third of the stream falls, which need not be a packet boundary.
    // The fields are read on the next line, before the bytes are overwritten.
    const size_t begin = stream.size() / 3, end = begin + 300 * 1024;
    std::vector<PacketFields> before = packets(stream);
    // A fixed seed makes the same garbage on every run, so a failure can be repeated.
    std::mt19937 random(16);
    for (size_t at = begin; at < end; ++at) stream[at] = char(random());
    Counts expected;
    // The bytes reported as damaged run from the end of the last packet with its header ahead of
    // the garbage to the first packet that starts at or after its end. With garbage in 1000 to
    // 2000, a packet at 900 of length 200 and the next intact header at 2150, that is 1050 bytes
    // at offset 1100. Zero marks firstAfter as unset, which works because end is above zero.
    size_t firstAfter = 0, lastDelivered = 0;
    for (const PacketFields& packet : before) {
        if (packet.offset >= begin && packet.offset < end) continue;
        if (packet.offset < begin) lastDelivered = packet.offset + packet.length;
        if (packet.offset >= end && !firstAfter) firstAfter = packet.offset;
        // Adds one for a packet with video and nothing for one with audio alone.
        expected.pictures += packet.videoBytes > 0;
        expected.samples += packet.chunks * kMulawChunkSamples;
    }
    std::string path = dir + "/damaged.tpk";
    writeFile(path, stream);
    // Exit status 3 goes with output that was written although part of the file was lost; the rows
    // that lose nothing expect 0.
    return {path, expected, 3,
            {std::to_string(firstAfter - lastDelivered) + " damaged bytes skipped at offset " +
             std::to_string(lastDelivered)}};
}

// Cut inside packet 5 of a stream whose VOL headers come with its
// I-pictures (packets 0 and 12): the pictures of packets 6 to 11 cannot be
// decoded without one, and are named.
Recording startsInsidePacket(const std::string& dir) {
    std::string whole = readFile(packInto(dir, "whole.tpk", "mpeg4_352x288_nob.m4v", "mulaw_8k.ulaw", "mulaw"));
    std::vector<PacketFields> fields = packets(whole);
    std::string path = dir + "/cut.tpk";
    // 100 bytes in is past the 32-byte header, so what is left of packet 5 has no header and is
    // skipped up to packet 6.
    writeFile(path, whole.substr(fields[5].offset + 100));
    // Twelve pictures are missing: packets 0 to 5 are cut away, and 6 to 11 wait for the headers
    // in packet 12. Their audio needs no VOL, so the samples count from packet 6 on. If packet 5
    // were 4000 bytes long, the message would name 3900 skipped bytes.
    Counts expected{framesOf("mpeg4_352x288_nob") - 12, 0};
    for (size_t i = 6; i < fields.size(); ++i) expected.samples += fields[i].chunks * kMulawChunkSamples;
    return {path, expected, 3,
            {std::to_string(fields[6].offset - fields[5].offset - 100) + " damaged bytes skipped at offset 0, before packet 0",
             "6 packets hold video before any VOL header; it cannot be decoded"}};
}

// Two picture sizes with the same audio codec: the pictures split into two files, while both
// files' 32000 samples go into one out.raw. Packets are numbered from 0, so the packet count of
// the first file is the number of the second file's first packet.
// JoinedPartsDecodeAsTheirFilesAlone reads a.tpk and b.tpk, so those names must stay.
Recording joinedSizes(const std::string& dir) {
    std::string first = readFile(packInto(dir, "a.tpk", "mpeg4_352x288.m4v", "mulaw_8k.ulaw", "mulaw"));
    std::string second = readFile(packInto(dir, "b.tpk", "mpeg4_1280x720_nob.m4v", "mulaw_8k.ulaw", "mulaw"));
    std::string path = dir + "/joined.tpk";
    writeFile(path, first + second);
    return {path,
            {framesOf("mpeg4_352x288") + framesOf("mpeg4_1280x720_nob"), 2 * 32000},
            0,
            {"joined.tpk: packet " + std::to_string(packets(first).size()) +
             ": picture size changes from 352x288 to 1280x720; from here on pictures go to " + dir + "/out-2.y4m"}};
}

// The counterpart of joinedSizes: the same video twice keeps one picture file, and the codec
// change splits the audio. The g721 part has 100 chunks of 320 samples, 32000 in all, and the mp2
// part 56 frames of 1152, which makes 64512.
Recording joinedCodecs(const std::string& dir) {
    std::string first = readFile(packInto(dir, "a.tpk", "mpeg4_352x288_nob.m4v", "g721_sine440.g726", "g721"));
    std::string second = readFile(packInto(dir, "b.tpk", "mpeg4_352x288_nob.m4v", "mp2_16k.mp2", "mp2"));
    std::string path = dir + "/joined.tpk";
    writeFile(path, first + second);
    return {path,
            {2 * framesOf("mpeg4_352x288_nob"), 32000 + 64512},
            0,
            {"joined.tpk: packet " + std::to_string(packets(first).size()) +
             ": audio codec changes from g721 to mp2; from here on audio goes to " + dir + "/out-2.raw"}};
}

// No --fps is given, so pack has to find the rate itself. A picture lasts 1001/30000 s, about
// 33.37 ms, which is no whole number of milliseconds, and still nothing may be reported as lost.
Recording ntscRate(const std::string& dir) {
    std::string path =
        packInto(dir, "ntsc.tpk", "mpeg4_176x144_30000_1001.m4v", "g721_sine440.g726", "g721", {"--tag", "ms"});
    return {path, {framesOf("mpeg4_176x144_30000_1001"), 32000}, 0, {}};
}

// Each packet's audio chunks without its video.
Recording audioOnly(const std::string& dir) {
    std::string with = readFile(packInto(dir, "with.tpk", "mpeg4_352x288_nob.m4v", "g721_sine440.g726", "g721"));
    std::string stream;
    for (const PacketFields& packet : packets(with)) {
        // Without its video such a packet would be a bare header.
        if (!packet.chunks) continue;
        std::string header = with.substr(packet.offset, 32);
        size_t chunkBytes = packet.length - 32 - packet.videoBytes;
        // Chunks within a packet have one size, so the bytes ahead of the video are their count
        // times that size. With 3 chunks in 480 bytes and 2 of them leading, that is 320 bytes,
        // and 160 follow the video.
        size_t leading = size_t(uint8_t(header[25])) * (chunkBytes / packet.chunks);
        // The length must shrink with the removed video, or the next header would not be where
        // this packet says it ends. The chunk counts in bytes 24 and 25 stay, as every chunk is
        // kept.
        setLe32(header, 4, uint32_t(32 + chunkBytes));
        setLe32(header, 20, 0);
        stream += header + with.substr(packet.offset + 32, leading) +
                  with.substr(packet.offset + 32 + leading + packet.videoBytes, chunkBytes - leading);
    }
    std::string path = dir + "/audio.tpk";
    writeFile(path, stream);
    return {path, {0, 32000}, 0, {}};
}

// Holds a function rather than a finished Recording, so that packing runs inside the test, with
// its own scratch directory, and not while the static table is set up.
struct RecordingCase {
    const char* name;
    Recording (*make)(const std::string& dir);
};

void PrintTo(const RecordingCase& recording, std::ostream* os) { *os << recording.name; }

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
const RecordingCase kRecordings[] = {
    {"damaged_middle", damagedMiddle}, {"starts_inside_packet", startsInsidePacket},
    {"joined_sizes", joinedSizes},     {"joined_codecs", joinedCodecs},
    {"rate_30000_1001", ntscRate},     {"audio_only", audioOnly},
};

// Without --fps, pack takes the VOL's fixed rate, else the one constant
// step of the pictures' times; a variable rate needs --fps.
TEST(PackRate, ComesFromThePicturesTimesWhenTheVolFixesNone) {
    struct Case {
        const char* video;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"mpeg4_176x144_30000_1001.m4v", 0, "90 pictures at 30000/1001 fps"},
        {"mpeg4_352x288.m4v", 0, "25 pictures at 25/1 fps"},
        {"mpeg4_176x144_vfr.m4v", 1, "the pictures' times show no constant one; give --fps"},
    };
    std::string dir = scratchDir();
    for (const Case& test : cases) {
        // No audio is given, and each row overwrites the same clip. The expected text may be on
        // either stream, so the check below searches both joined together.
        ToolResult result = runTool({"pack", "--video", fixture(std::string("video/") + test.video), "-o", dir + "/clip.tpk"});
        EXPECT_EQ(result.exitCode, test.exitCode) << test.video << ": " << result.err;
        EXPECT_NE((result.out + result.err).find(test.message), std::string::npos) << result.out << result.err;
    }
}

// Only the TEST_P uses this class. The plain TESTs below share its name as their suite name but
// get no parameter; the rows run as Rows/Recordings.
class Recordings : public testing::TestWithParam<RecordingCase> {};

TEST_P(Recordings, EveryPictureAndSampleIsWrittenOrNamed) {
    std::string dir = scratchDir();
    Recording recording = GetParam().make(dir);
    ToolResult decode = runTool({"decode", recording.path, "-o", dir + "/out.y4m", "-a", dir + "/out.raw"});
    EXPECT_EQ(decode.exitCode, recording.exitCode) << decode.err;
    // All messages of the row must appear, in any order.
    for (const std::string& message : recording.messages)
        EXPECT_NE(decode.err.find(message), std::string::npos) << message << "\n" << decode.err;
    EXPECT_EQ(countOutputs(dir), recording.expected);

    // info must reach the same counts and the same exit status as decode, damage included.
    ToolResult info = runTool({"info", "--json", recording.path});
    EXPECT_EQ(info.exitCode, recording.exitCode) << info.err;
    EXPECT_EQ(countInfo(info.out), recording.expected) << info.out.substr(info.out.find("\"summary\""));

    // One md5 file covers every picture, each size in a part of its own.
    ToolResult md5 = runTool({"decode", "-q", recording.path, "-o", dir + "/out.md5"});
    EXPECT_EQ(md5.exitCode, recording.exitCode) << md5.err;
    std::vector<std::string> lines = readLines(dir + "/out.md5");
    std::vector<std::string> videoSums;
    // The prefix "video md5 " is 10 characters long, so substr(10) leaves the sum alone. There is
    // one such line for each part.
    for (const std::string& line : lines)
        if (line.rfind("video md5 ", 0) == 0) videoSums.push_back(line.substr(10));
    std::vector<std::string> yuvSums;
    for (size_t part = 1; part <= videoSums.size(); ++part) {
        std::string name = dir + "/out" + (part == 1 ? "" : "-" + std::to_string(part)) + ".y4m";
        // A part with no y4m file stands for no pictures, and its sum is that of zero bytes.
        std::string y4m = std::filesystem::exists(name) ? readFile(name) : "";
        std::string pictures;
        // Strips the stream header and the FRAME markers, so that the sum covers only the planes,
        // as the md5 output does. The last picture runs to the end of the file.
        for (size_t at = y4m.find("FRAME\n"); at != std::string::npos; at = y4m.find("FRAME\n", at + 6)) {
            size_t next = y4m.find("FRAME\n", at + 6);
            pictures += y4m.substr(at + 6, (next == std::string::npos ? y4m.size() : next) - at - 6);
        }
        yuvSums.push_back(md5Hex(pictures));
    }
    EXPECT_EQ(videoSums, yuvSums);
}

INSTANTIATE_TEST_SUITE_P(Rows, Recordings, testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recordings, JoinedPartsDecodeAsTheirFilesAlone) {
    std::string dir = scratchDir();
    struct Case {
        Recording (*make)(const std::string& dir);
        std::vector<std::string> pictures, audio;  // the outputs, part by part
        std::string standardOutput;                // the option that cannot take the change
        std::string md5Mark, md5Change;            // the md5 line: mark, "packet N", change
    };
    const Case cases[] = {
        {joinedSizes, {"out.yuv", "out-2.yuv"}, {"out.raw"}, "-o", "video from ", ": 1280x720"},
        {joinedCodecs, {"out.yuv"}, {"out.raw", "out-2.raw"}, "-a", "audio from ", ": mp2 at 16000 Hz"},
    };
    for (const Case& test : cases) {
        Recording joined = test.make(dir);
        // Has to come after make: both rows share the directory, and the second row's builder
        // replaces a.tpk. With N packets in it, the md5 line sought for the first row is "video
        // from packet N: 1280x720".
        const std::string packet = "packet " + std::to_string(packets(readFile(dir + "/a.tpk")).size());
        const std::string md5Change = test.md5Mark + packet + test.md5Change;
        ASSERT_EQ(runTool({"decode", "-q", joined.path, "-o", dir + "/out.yuv", "-a", dir + "/out.raw"}).exitCode, 0);
        for (const char* part : {"a", "b"}) {
            std::string alone = dir + "/" + part;
            ASSERT_EQ(runTool({"decode", "-q", alone + ".tpk", "-o", alone + ".yuv", "-a", alone + ".raw"}).exitCode, 0);
        }
        // Joining the parts before comparing lets one check serve both the output that splits and
        // the one that does not.
        auto concatenated = [&](const std::vector<std::string>& files) {
            std::string bytes;
            for (const std::string& file : files) bytes += readFile(dir + "/" + file);
            return bytes;
        };
        EXPECT_EQ(concatenated(test.pictures), concatenated({"a.yuv", "b.yuv"}));
        EXPECT_EQ(concatenated(test.audio), concatenated({"a.raw", "b.raw"}));
        // The joined bytes would match even if the split fell in the wrong place; comparing the
        // second part on its own fixes the boundary. Only named files are read, as out-2.yuv of
        // the first row is still there during the second.
        if (test.pictures.size() == 2) {
            EXPECT_EQ(readFile(dir + "/out-2.yuv"), readFile(dir + "/b.yuv"));
        }
        if (test.audio.size() == 2) {
            EXPECT_EQ(readFile(dir + "/out-2.raw"), readFile(dir + "/b.raw"));
        }

        ASSERT_EQ(runTool({"decode", "-q", joined.path, "-o", dir + "/out.md5"}).exitCode, 0);
        std::vector<std::string> md5 = readLines(dir + "/out.md5");
        EXPECT_NE(std::find(md5.begin(), md5.end(), md5Change), md5.end()) << md5Change;

        // Standard output cannot be split: the change is an error naming the packet.
        ToolResult piped = runTool({"decode", "-q", joined.path, test.standardOutput, "-"});
        EXPECT_EQ(piped.exitCode, 1);
        EXPECT_NE(piped.err.find(packet + ": "), std::string::npos) << piped.err;
        EXPECT_NE(piped.err.find("standard output takes one"), std::string::npos) << piped.err;
    }
}

// The parts a recovered file still has are drawn too.
TEST(Recordings, SnapshotAndContactWorkOnRecoveredFiles) {
    std::string dir = scratchDir();
    Recording damaged = damagedMiddle(dir);
    ToolResult contact = runTool({"contact", damaged.path, "-o", dir + "/sheet.png"});
    EXPECT_EQ(contact.exitCode, 3) << contact.err;
    // Exactly one line may name the damage, so a repeated report fails as well.
    EXPECT_EQ(countLines(contact.err, damaged.messages[0]), 1u) << contact.err;
    EXPECT_GT(std::filesystem::file_size(dir + "/sheet.png"), 0u);
    ToolResult snapshot = runTool({"snapshot", damaged.path, "--packet", "200", "-o", dir + "/shot.png"});
    EXPECT_EQ(snapshot.exitCode, 3) << snapshot.err;
    EXPECT_GT(std::filesystem::file_size(dir + "/shot.png"), 0u);
    // With --strict the same damage is an error, status 1, instead of a recovered file, status 3.
    EXPECT_EQ(runTool({"contact", "--strict", damaged.path, "-o", dir + "/strict.png"}).exitCode, 1);
}

// Pictures are timed by the times their VOPs carry, not at a guessed 25 fps.
TEST(Recordings, PictureRatesComeFromThePictureTimes) {
    std::string dir = scratchDir();
    struct Case {
        const char* video;
        const char* fps;
        const char* y4mRate;
        const char* infoLine;
    };
    // The first two rows must give their own rates back: 90 pictures of 1001/30000 s last 3.003 s.
    // The third has no constant rate, so pack needs --fps, and its y4m header, which must hold
    // some rate, says 25:1.
    const Case cases[] = {
        {"mpeg4_176x144_30000_1001.m4v", "30000/1001", "F30000:1001", "90 pictures, 3.003 s at 30000/1001 fps"},
        {"mpeg4_352x288.m4v", "25", "F25:1", "25 pictures, 1.000 s at 25/1 fps"},
        {"mpeg4_176x144_vfr.m4v", "30", "F25:1", "70 pictures, 2.700 s at a variable rate"},
    };
    for (const Case& test : cases) {
        std::string packed = packInto(dir, "clip.tpk", test.video, "g721_sine440.g726", "g721", {"--fps", test.fps});
        ToolResult decode = runTool({"decode", "-q", packed, "-o", dir + "/out.y4m"});
        ASSERT_EQ(decode.exitCode, 0) << decode.err;
        std::string header = readLines(dir + "/out.y4m")[0];
        // The spaces keep F25:1 from matching a longer rate such as F25:10.
        EXPECT_NE(header.find(std::string(" ") + test.y4mRate + " "), std::string::npos) << header;
        // Compares two truths: the warning must appear for the variable-rate row and must be
        // absent for the others.
        EXPECT_EQ(decode.err.find("no constant rate") != std::string::npos, std::string(test.infoLine).find("variable") != std::string::npos)
            << decode.err;
        ToolResult info = runTool({"info", packed});
        EXPECT_NE(info.out.find(test.infoLine), std::string::npos) << info.out;
    }
    // A later part's rate comes from its own first pictures.
    std::string first = readFile(packInto(dir, "a.tpk", "mpeg4_352x288.m4v", "g721_sine440.g726", "g721"));
    std::string second = readFile(
        packInto(dir, "b.tpk", "mpeg4_176x144_30000_1001.m4v", "g721_sine440.g726", "g721", {"--fps", "30000/1001"}));
    writeFile(dir + "/joined.tpk", first + second);
    ASSERT_EQ(runTool({"decode", "-q", dir + "/joined.tpk", "-o", dir + "/out.y4m"}).exitCode, 0);
    EXPECT_EQ(readLines(dir + "/out.y4m")[0], "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg");
    EXPECT_EQ(readLines(dir + "/out-2.y4m")[0], "YUV4MPEG2 W176 H144 F30000:1001 Ip A1:1 C420jpeg");
}

// With millisecond tags, a joined file's tags start over: reported once,
// where the second file begins.
TEST(Recordings, MillisecondTagJumpsAreReported) {
    std::string dir = scratchDir();
    std::string one = readFile(packInto(dir, "one.tpk", "mpeg4_352x288_nob.m4v", "mulaw_8k.ulaw", "mulaw", {"--tag", "ms"}));
    std::string path = dir + "/joined.tpk";
    // The second copy repeats the first one's tags, so they fall back to the start at its first
    // packet. That packet's number is the packet count of one copy, which the message and the JSON
    // must both name.
    writeFile(path, one + one);
    const std::string jump = "packet " + std::to_string(packets(one).size()) + ": the tags jump from ";
    // The single file is the control: the same tags without a join must give no jump.
    ToolResult clean = runTool({"decode", "--tag", "ms", dir + "/one.tpk", "-o", dir + "/out.md5"});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.err.find("jump"), std::string::npos) << clean.err;
    ToolResult decode = runTool({"decode", "--tag", "ms", path, "-o", dir + "/out.md5"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err;
    EXPECT_EQ(countLines(decode.err, jump), 1u) << decode.err;
    EXPECT_NE(decode.err.find("1 jumps in the millisecond tags"), std::string::npos) << decode.err;
    ToolResult info = runTool({"info", "--json", "--tag", "ms", path});
    nlohmann::json jumps = nlohmann::json::parse(info.out)["summary"]["tag_jumps"];
    ASSERT_EQ(jumps.size(), 1u) << info.out.substr(info.out.find("\"summary\""));
    EXPECT_EQ(jumps[0]["packet"], packets(one).size());
    // Counted as packets, the same tags jump nowhere.
    EXPECT_EQ(runTool({"decode", path, "-o", dir + "/out.md5"}).err.find("jump"), std::string::npos);
}

// A file cut before its first VOL: frames puts the first picture after the
// audio decode writes ahead of it, for each codec; the later pictures
// follow at the stream's rate.
TEST(Recordings, FramesPutTheFirstPictureAfterTheAudioAheadOfIt) {
    std::string dir = scratchDir();
    const struct {
        const char* audio;
        const char* codec;
        size_t chunkSamples;
        int rate;
    } cases[] = {
        {"mulaw_8k.ulaw", "mulaw", 160, 8000},
        {"g721_sine440.g726", "g721", 320, 8000},
        {"mp2_16k.mp2", "mp2", 1152, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        // The VOL headers come with the I-pictures of packets 0 and 12.
        std::string whole = readFile(packInto(dir, "whole.tpk", "mpeg4_352x288_nob.m4v", c.audio, c.codec));
        const std::string path = dir + "/cut.tpk";
        // Cuts exactly at the header of packet 5, so nothing is damaged and frames exits with 0,
        // unlike in startsInsidePacket.
        writeFile(path, whole.substr(packets(whole)[5].offset));
        ToolResult frames = runTool({"frames", "--json", path});
        ASSERT_EQ(frames.exitCode, 0) << frames.err;
        const nlohmann::json rows = nlohmann::json::parse(frames.out);
        // Packets 0 to 4 are cut away and 5 to 11 cannot be decoded, which again makes twelve.
        // Packet 12 of the whole file is now number 12 - 5 = 7.
        ASSERT_EQ(rows.size(), framesOf("mpeg4_352x288_nob") - 12);
        const size_t firstPacket = rows[0]["packet"].get<size_t>();
        EXPECT_EQ(firstPacket, 7u);
        // samplesBefore covers the packets that start ahead of the first row's offset, samples the
        // whole file. The expected time is rounded to 1/25 s: 8 mp2 chunks would be 9216 samples,
        // 0.576 s at 16000 Hz or 14.4 ticks, which rounds to 14 ticks and 0.56 s.
        size_t samplesBefore = 0, samples = 0;
        for (const PacketFields& packet : packets(readFile(path))) {
            if (packet.offset < rows[0]["offset"].get<size_t>()) samplesBefore += packet.chunks * c.chunkSamples;
            samples += packet.chunks * c.chunkSamples;
        }
        // With no audio ahead, the expected time would be 0 and the check would prove nothing.
        ASSERT_GT(samplesBefore, 0u);
        ASSERT_EQ(runTool({"decode", "-q", path, "-a", dir + "/out.raw"}).exitCode, 0);
        EXPECT_EQ(readFile(dir + "/out.raw").size() / 2, samples);  // the counts are decode's
        // To the nearest tick of the VOL's time base (1/25 s), where a container puts it.
        EXPECT_NEAR(rows[0]["pts"].get<double>(), std::round(double(samplesBefore) * 25 / c.rate) / 25, 0.5e-6);
        // Ten pictures later at 25 to the second is 10/25 = 0.4 s.
        EXPECT_NEAR(rows[10]["pts"].get<double>() - rows[0]["pts"].get<double>(), 0.4, 0.5e-6);
    }
}

// --threads: every output file, every message, frames' rows and the exit
// status are what one instance gives, on B-pictures, packed B-pictures, a long GOP, a
// size change, millisecond tags that jump, garbage and a cut-off end, and
// strict reading that stops at the damage.
TEST(Recordings, ThreadsWriteWhatOneInstanceWrites) {
    std::string dir = scratchDir();
    std::string bframes = readFile(packInto(dir, "b.tpk", "mpeg4_352x288.m4v", "g721_sine440.g726", "g721"));
    std::string packed = readFile(packInto(dir, "p.tpk", "xvid_352x288.m4v", "mp2_16k.mp2", "mp2", {"--tag", "ms"}));
    std::string longGop = readFile(packInto(dir, "l.tpk", "xvid_176x144_long_gop.m4v", "mulaw_8k.ulaw", "mulaw"));
    std::string small = readFile(
        packInto(dir, "s.tpk", "mpeg4_176x144_30000_1001.m4v", "g721_sine440.g726", "g721", {"--fps", "30000/1001"}));
    const std::vector<PacketFields> fields = packets(packed);
    std::string garbage = packed;
    // Starts 3 bytes into the header of packet 9 and so hits its length field too. The replacement
    // is as long as what it replaces, so the packets behind it keep their offsets.
    garbage.replace(fields[9].offset + 3, 400, std::string(400, '\xff'));
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"joined", bframes + small + longGop + packed, {}},
        {"tags", packed + packed, {"--tag", "ms"}},
        {"garbage", garbage + bframes, {}},
        {"cut", longGop.substr(0, longGop.size() * 2 / 3), {}},
        {"strict", garbage, {"--strict"}},
        {"limited", longGop + bframes, {"--skip", "40", "--frames", "200"}},
    };
    for (const Case& c : cases) {
        const std::string input = dir + "/" + c.name + ".tpk";
        writeFile(input, c.bytes);
        // Runs decode to files, decode to md5 and frames, and returns all that could be seen of
        // them as a list of strings, so two runs agree when their lists are equal. An empty string
        // leaves --threads out.
        auto decode = [&](const std::string& threads) {
            const std::string out = dir + "/" + c.name + "_" + threads;
            std::filesystem::create_directory(out);
            std::vector<std::string> args{"decode", input, "-o", out + "/out.y4m", "-a", out + "/out.wav"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (!threads.empty()) args.insert(args.end(), {"--threads", threads});
            ToolResult result = runTool(args);
            std::vector<std::string> seen{"exit " + std::to_string(result.exitCode), result.err};
            for (const auto& entry : std::filesystem::directory_iterator(out))
                seen.push_back(entry.path().filename().string() + " " + md5Hex(readFile(entry.path().string())));
            // A directory is listed in no fixed order, so the file entries are sorted; the exit
            // status and the messages stay in front.
            std::sort(seen.begin() + 2, seen.end());
            for (std::string& line : seen) {
                // Each run has its own directory, and messages can name it. The path becomes OUT
                // so that the lists can be compared; the search goes on until no copy of it is
                // left.
                for (size_t at; (at = line.find(out)) != std::string::npos;) line.replace(at, out.size(), "OUT");
            }
            args = {"decode", "-q", input, "-o", out + ".md5"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (!threads.empty()) args.insert(args.end(), {"--threads", threads});
            runTool(args);
            seen.push_back(readFile(out + ".md5"));
            // The row's options are not passed to frames, so it reads the whole input.
            args = {"frames", input};
            if (!threads.empty()) args.insert(args.end(), {"--threads", threads});
            ToolResult frames = runTool(args);
            seen.push_back("frames exit " + std::to_string(frames.exitCode) + "\n" + frames.out + frames.err);
            return seen;
        };
        SCOPED_TRACE(c.name);
        const std::vector<std::string> one = decode("1");
        // Four entries are there in any case: exit status, messages, md5 file and frames. More
        // than four means that output files were written, so equal lists are not merely equal
        // failures.
        EXPECT_GT(one.size(), 4u);  // pictures and audio written
        EXPECT_EQ(decode("3"), one);
        EXPECT_EQ(decode(""), one);  // the default: the CPUs the process may use
    }
}

}  // namespace
}  // namespace tarnel_test
