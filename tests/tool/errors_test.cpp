// Bad input: every subcommand names the file, the packet and the fault,
// exits with 1, and keeps what came before a damaged packet.
#include <gtest/gtest.h>

#include <cstring>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

constexpr size_t kPictureBytes = 352 * 288 * 3 / 2;

std::vector<size_t> packetOffsets(const std::string& stream) {
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 8 <= stream.size();) {
        offsets.push_back(at);
        uint32_t length;
        std::memcpy(&length, stream.data() + at + 4, 4);
        at += length;
    }
    return offsets;
}

void setLe32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

struct Damaged {
    std::string path;
    size_t packet;  // the damaged one
    size_t offset;
};

// The nob fixture packed, with packet 10 cut short or its length field spoilt.
Damaged damage(const std::string& how) {
    std::string stream = readFile(packFixture("video/mpeg4_352x288_nob.m4v"));
    std::vector<size_t> offsets = packetOffsets(stream);
    const size_t packet = 10;
    if (how == "truncated") {
        stream.resize(offsets[packet] + 100);
    } else if (how == "short-header") {
        stream.resize(offsets[packet] + 20);
    } else {
        setLe32(stream, offsets[packet] + 4, how == "too-short" ? 10 : 1048576);
    }
    std::string path = scratchDir() + "/damaged.tpk";
    writeFile(path, stream);
    return {path, packet, offsets[packet]};
}

struct DamageCase {
    const char* how;
    const char* message;
};

const DamageCase kDamageCases[] = {
    {"truncated", "truncated: declares"},
    {"short-header", "truncated: 20 of the 32 header bytes"},
    {"too-short", "malformed header: declared length 10 is outside 32..1048575"},
    {"too-long", "malformed header: declared length 1048576 is outside 32..1048575"},
};

void PrintTo(const DamageCase& damage, std::ostream* os) { *os << damage.how; }

class DamagedStream : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStream, DecodeReportsThePacketAndWritesWhatCameBefore) {
    Damaged damaged = damage(GetParam().how);
    std::string out = scratchDir() + "/out.yuv";
    ToolResult result = runTool({"decode", "-q", damaged.path, "-o", out});
    EXPECT_EQ(result.exitCode, 1);
    std::string where = damaged.path + ": packet " + std::to_string(damaged.packet) + " at offset " +
                        std::to_string(damaged.offset) + ": ";
    EXPECT_NE(result.err.find(where + GetParam().message), std::string::npos) << result.err;
    std::vector<std::string> all = frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5"));
    EXPECT_EQ(pictureMd5s(readFile(out), kPictureBytes), std::vector<std::string>(all.begin(), all.begin() + 10));
}

TEST_P(DamagedStream, InfoListsThePacketsBeforeAndFails) {
    Damaged damaged = damage(GetParam().how);
    for (bool json : {false, true}) {
        ToolResult result = json ? runTool({"info", "--json", damaged.path}) : runTool({"info", damaged.path});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
        EXPECT_NE(result.out.find(json ? "\"index\": 9," : "\n     9 "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(json ? "\"index\": 10," : "\n    10 "), std::string::npos) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedStream, testing::ValuesIn(kDamageCases), [](const auto& info) {
    std::string name = info.param.how;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

TEST(BadInput, MissingOrEmptyFilesAreNamed) {
    std::string dir = scratchDir();
    std::string missing = dir + "/missing.tpk", empty = dir + "/empty.tpk";
    writeFile(empty, "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"decode", missing, "-o", dir + "/x.y4m"}, missing + ": cannot open: No such file or directory"},
        {{"info", missing}, missing + ": cannot open: No such file or directory"},
        {{"snapshot", missing, "--packet", "0", "-o", dir + "/x.png"}, missing + ": cannot open"},
        {{"contact", missing, "-o", dir + "/x.png"}, missing + ": cannot open"},
        {{"pack", "--video", missing, "-o", dir + "/x.tpk"}, missing + ": cannot open"},
        {{"decode", empty, "-o", dir + "/x.y4m"}, empty + ": holds no packets"},
        {{"decode", dir, "-o", dir + "/x.y4m"}, dir + ": not a regular file"},
        {{"decode", fixture("video/mpeg4_352x288.m4v"), "-o", dir + "/x.y4m"}, "malformed header: declared length"},
    };
    for (const Case& test : cases) {
        ToolResult result = runTool(test.args);
        EXPECT_EQ(result.exitCode, 1) << test.message;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    }
}

TEST(BadInput, UnwritableOutputIsNamed) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v");
    std::string out = scratchDir() + "/no-such-dir/x.y4m";
    ToolResult result = runTool({"decode", packed, "-o", out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(out + ": cannot create"), std::string::npos) << result.err;
}

TEST(BadInput, PacketsTheLibraryRejectsAreCountedAndListed) {
    std::string stream = readFile(packFixture("video/mpeg4_352x288_nob.m4v"));
    size_t at = packetOffsets(stream)[3];
    setLe32(stream, at + 20, 1 << 20);  // videoLength far beyond the packet
    std::string path = scratchDir() + "/rejected.tpk";
    writeFile(path, stream);

    ToolResult decode = runTool({"decode", path, "-o", scratchDir() + "/out.yuv"});
    EXPECT_EQ(decode.exitCode, 0) << decode.err;
    EXPECT_NE(decode.err.find("24 pictures of 352x288 written"), std::string::npos) << decode.err;
    EXPECT_NE(decode.err.find("1 rejected packets"), std::string::npos) << decode.err;
    EXPECT_EQ(readFile(scratchDir() + "/out.yuv").size(), 24 * kPictureBytes);

    ToolResult info = runTool({"info", path});
    EXPECT_NE(info.out.find("rejected: chunks and video need 1048608 bytes, the packet declares"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("1 packets the library would reject"), std::string::npos) << info.out;
}

// Audio handed with the wrong --codec, or not as the library takes it.
TEST(BadInput, PackRefusesAudioThatDoesNotFitItsCodec) {
    std::string dir = scratchDir();
    std::string mp2 = readFile(fixture("audio/mp2_16k.mp2"));
    auto variant = [&](const char* name, size_t byte, uint8_t andMask, uint8_t orMask) {
        std::string bytes = mp2;
        bytes[144 * 3 + byte] = char((uint8_t(bytes[144 * 3 + byte]) & andMask) | orMask);
        writeFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    writeFile(dir + "/fake.wav", std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string(200, '\x10'));
    writeFile(dir + "/odd.g726", std::string(1000, '\x55'));
    writeFile(dir + "/empty.ulaw", "");
    writeFile(dir + "/cut.mp2", mp2.substr(0, 144 * 2 + 50));
    struct Case {
        std::string audio;
        const char* codec;
        std::string message;
    };
    const Case cases[] = {
        {fixture("audio/mp2_16k.mp2"), "mulaw", "looks like an MPEG audio (mp2/mp3) stream, not raw mulaw audio"},
        {fixture("audio/mp2_16k.mp2"), "g721", "looks like an MPEG audio (mp2/mp3) stream, not raw g721 audio"},
        {dir + "/fake.wav", "g721", "looks like a WAV (RIFF) file, not raw g721 audio"},
        {dir + "/odd.g726", "g721", "1000 bytes is not a whole number of 160-byte G.721 blocks"},
        {dir + "/empty.ulaw", "mulaw", "the audio file is empty"},
        {fixture("audio/mulaw_8k.ulaw"), "mp2", "Layer II frame 0 at offset 0: no frame sync"},
        {dir + "/cut.mp2", "mp2", "Layer II frame 2 at offset 288: truncated: 50 of 144 bytes"},
        {variant("mpeg1.mp2", 1, 0xF7, 0x08), "mp2", "Layer II frame 3 at offset 432: not an MPEG-2 Layer II frame"},
        {variant("rate.mp2", 2, 0xF3, 0x04), "mp2", "frame 3 at offset 432: sample rate is not 16 kHz"},
        {variant("bitrate.mp2", 2, 0x0F, 0x30), "mp2", "frame 3 at offset 432: bit rate is not 16 kbit/s"},
        {variant("stereo.mp2", 3, 0x3F, 0x00), "mp2", "frame 3 at offset 432: not single channel"},
        {variant("padded.mp2", 2, 0xFF, 0x02), "mp2", "frame 3 at offset 432: padded frame"},
    };
    for (const Case& test : cases) {
        ToolResult result = runTool({"pack", "--video", fixture("video/mpeg4_352x288.m4v"), "--audio", test.audio,
                                     "--codec", test.codec, "-o", dir + "/out.tpk"});
        EXPECT_EQ(result.exitCode, 1) << test.message;
        EXPECT_NE(result.err.find(test.audio + ": "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    }
}

TEST(BadInput, PackRefusesVideoThatIsNoElementaryStream) {
    std::string dir = scratchDir();
    std::string notVideo = fixture("audio/mulaw_8k.ulaw");
    ToolResult result = runTool({"pack", "--video", notVideo, "-o", dir + "/out.tpk"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(notVideo + ": no VOP start code (00 00 01 B6)"), std::string::npos) << result.err;

    ToolResult noCodec = runTool({"pack", "--video", fixture("video/mpeg4_352x288.m4v"), "--audio",
                                  fixture("audio/mulaw_8k.ulaw"), "-o", dir + "/out.tpk"});
    EXPECT_EQ(noCodec.exitCode, 1);
    EXPECT_NE(noCodec.err.find("--audio needs --codec"), std::string::npos) << noCodec.err;
}

TEST(Usage, EverySubcommandHasHelpAndBadOptionsExitWithTwo) {
    for (const char* command : {"decode", "info", "pack", "snapshot", "contact"}) {
        ToolResult help = runTool({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--help"), std::string::npos) << help.out;
        ToolResult bad = runTool({command, "--no-such-option"});
        EXPECT_EQ(bad.exitCode, 2) << command;
        EXPECT_NE(bad.err.find("Run with --help for more information."), std::string::npos) << bad.err;
    }
    EXPECT_EQ(runTool({}).exitCode, 2);
}

}  // namespace
}  // namespace tarnel_test
