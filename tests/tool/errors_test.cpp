// Bad input: every subcommand names the file, the packet and the fault,
// exits with 1, and keeps what came before a damaged packet.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>

#include "support/vol_writer.h"
#include "tool_runner.h"

namespace tarnel_test {
namespace {

// One 4:2:0 picture, 152064 bytes. The streams whose decoded output is measured in these tests are
// all 352x288.
constexpr size_t kPictureBytes = 352 * 288 * 3 / 2;

// This is what the tool is expected to report about the damage. Offset and length are compared
// with its messages and its JSON, so both must describe the file as written, after the cut.
struct Damaged {
    std::string path;
    size_t packet;  // the damaged one
    size_t offset;
    size_t length;  // of the damaged bytes, up to the next packet or the end
};

// The nob fixture packed, with packet 10 cut short or its length field spoilt.
Damaged damage(const std::string& how) {
    // The offsets are taken from the undamaged stream, so they remain the true packet boundaries
    // whatever is done to packet 10 afterwards.
    std::string stream = readFile(packFixture("video/mpeg4_352x288_nob.m4v"));
    std::vector<size_t> offsets = packetOffsets(stream);
    const size_t packet = 10;
    if (how == "truncated") {
        // This leaves the whole 32-byte header and 68 bytes after it, so the header is readable
        // but declares more than the file holds. Packet 10 must be longer than 100 bytes for this
        // to be a cut.
        stream.resize(offsets[packet] + 100);
    } else if (how == "short-header") {
        // The cut falls inside the header, after 20 of its 32 bytes.
        stream.resize(offsets[packet] + 20);
    } else {
        // The declared length is a 32-bit little-endian field 4 bytes into the packet. Accepted
        // values run from 32 to 1048575, so 10 is too small and 1048576 is too large by one. The
        // file keeps its size and the packets after this one stay intact.
        setLe32(stream, offsets[packet] + 4, how == "too-short" ? 10 : 1048576);
    }
    std::string path = scratchDir() + "/damaged.tpk";
    writeFile(path, stream);
    // Both length faults have names starting with "too", and for them the damage ends where packet
    // 11 begins. For the two cuts it runs to the end of the file, which gives a length of 100 or
    // 20 bytes.
    size_t end = offsets[packet] < stream.size() && packet + 1 < offsets.size() && how.find("too") == 0
                     ? offsets[packet + 1]
                     : stream.size();
    return {path, packet, offsets[packet], end - offsets[packet]};
}

// cutsTheEnd has to agree with what damage() does for the same name, since it decides how many
// pictures, which packets and which wording the tests expect.
struct DamageCase {
    const char* how;
    const char* message;  // --strict's
    bool cutsTheEnd;      // else the packets after it are whole
};

// The first message stops at "declares" because the number after it depends on the size of the
// fixture's packet. The others can be given in full, as their numbers are set by damage().
const DamageCase kDamageCases[] = {
    {"truncated", "truncated: declares", true},
    {"short-header", "truncated: 20 of the 32 header bytes", true},
    {"too-short", "malformed header: declared length 10 is outside 32..1048575", false},
    {"too-long", "malformed header: declared length 1048576 is outside 32..1048575", false},
};

void PrintTo(const DamageCase& damage, std::ostream* os) { *os << damage.how; }

class DamagedStream : public testing::TestWithParam<DamageCase> {};

// Strict decoding stops at packet 10 but keeps what it has written. The fixture has no B-pictures,
// so packets 0 to 9 yield exactly pictures 0 to 9. The error must appear even though -q is given.
TEST_P(DamagedStream, StrictDecodeReportsThePacketAndWritesWhatCameBefore) {
    Damaged damaged = damage(GetParam().how);
    std::string out = scratchDir() + "/out.yuv";
    ToolResult result = runTool({"decode", "-q", "--strict", damaged.path, "-o", out});
    EXPECT_EQ(result.exitCode, 1);
    std::string where = damaged.path + ": packet " + std::to_string(damaged.packet) + " at offset " +
                        std::to_string(damaged.offset) + ": ";
    EXPECT_NE(result.err.find(where + GetParam().message), std::string::npos) << result.err;
    std::vector<std::string> all = frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5"));
    EXPECT_EQ(pictureMd5s(readFile(out), kPictureBytes), std::vector<std::string>(all.begin(), all.begin() + 10));
}

// Recovered, the pictures before the damage and from the next I-picture
// (packet 12) on are exact; the one between refers to the lost picture.
TEST_P(DamagedStream, DecodeSkipsTheDamageReportsItAndExitsWithThree) {
    Damaged damaged = damage(GetParam().how);
    std::string out = scratchDir() + "/out.yuv";
    ToolResult result = runTool({"decode", damaged.path, "-o", out});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    // A damaged packet takes no number. The next whole one, number 11 in the undamaged file,
    // becomes packet 10, hence "before packet 10" although packet 10 is the one that was spoilt.
    std::string report = damaged.path + ": " + std::to_string(damaged.length) + " damaged bytes skipped at offset " +
                         std::to_string(damaged.offset) + ", " +
                         (GetParam().cutsTheEnd ? "at the end of the file" : "before packet 10");
    // Finding the line exactly once also shows that the range is not split or reported again.
    EXPECT_EQ(countLines(result.err, report), 1u) << result.err;
    EXPECT_NE(result.err.find("1 damaged ranges (" + std::to_string(damaged.length) + " bytes) skipped"),
              std::string::npos)
        << result.err;
    std::vector<std::string> all = frameMd5s(fixture("video/mpeg4_352x288_nob.framemd5"));
    std::vector<std::string> written = pictureMd5s(readFile(out), kPictureBytes);
    // A cut leaves the 10 pictures before it. With a spoilt length only one picture of the 25 is
    // lost, leaving 24.
    ASSERT_EQ(written.size(), GetParam().cutsTheEnd ? 10u : all.size() - 1);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 10),
              std::vector<std::string>(all.begin(), all.begin() + 10));
    // Past the gap, written[i] corresponds to all[i + 1]. Entry 10 is picture 11, which was
    // predicted from the lost picture and is not compared; entries 11 to 23 must equal pictures 12
    // to 24.
    if (!GetParam().cutsTheEnd) {
        EXPECT_EQ(std::vector<std::string>(written.begin() + 11, written.end()),
                  std::vector<std::string>(all.begin() + 12, all.end()));
    }
}

// Whether info's table, or its JSON, lists packet `index`.
bool listsPacket(const std::string& out, bool json, size_t index) {
    // The index is right-aligned in six columns, so one digit follows five spaces and two digits
    // follow four. The newline before and the space after keep 1 from matching inside 11. This
    // holds for indexes below 100.
    if (!json) return out.find("\n" + std::string(index < 10 ? "     " : "    ") + std::to_string(index) + " ") != std::string::npos;
    // The parser throws on text that is not complete JSON, which fails the test. A strict run that
    // ends with an error must therefore still close its JSON properly.
    const nlohmann::json report = nlohmann::json::parse(out);
    for (const auto& packet : report["packets"])
        if (packet["index"] == index) return true;
    return false;
}

TEST_P(DamagedStream, InfoListsThePacketsAroundTheDamage) {
    Damaged damaged = damage(GetParam().how);
    for (bool json : {false, true}) {
        std::vector<std::string> args{"info", damaged.path};
        // The option goes right after the subcommand, ahead of the path. The same insertion is
        // used for --strict further down.
        if (json) args.insert(args.begin() + 1, "--json");
        ToolResult recovered = runTool(args);
        EXPECT_EQ(recovered.exitCode, 3) << recovered.err;
        EXPECT_NE(recovered.err.find(" damaged bytes skipped at offset " + std::to_string(damaged.offset)),
                  std::string::npos)
            << recovered.err;
        EXPECT_TRUE(listsPacket(recovered.out, json, 9)) << recovered.out;
        // Packet 11 can be listed only when whole packets follow the damage; after a cut the list
        // ends with packet 9.
        EXPECT_EQ(listsPacket(recovered.out, json, 11), !GetParam().cutsTheEnd) << recovered.out;
        if (json) {
            nlohmann::json ranges = nlohmann::json::parse(recovered.out)["summary"]["damage"];
            ASSERT_EQ(ranges.size(), 1u) << recovered.out;
            EXPECT_EQ(ranges[0]["offset"], damaged.offset);
            EXPECT_EQ(ranges[0]["length"], damaged.length);
            // The value is 10 in all four cases: even when nothing follows the damage, it is the
            // number the next packet would have had.
            EXPECT_EQ(ranges[0]["next_packet"], 10);
        } else {
            EXPECT_NE(recovered.out.find("1 damaged ranges, " + std::to_string(damaged.length) + " bytes skipped"),
                      std::string::npos)
                << recovered.out;
        }

        // The arguments are reused and extended, so the run that recovers has to come first. In
        // the JSON round the command becomes info --strict --json followed by the path.
        args.insert(args.begin() + 1, "--strict");
        ToolResult strict = runTool(args);
        EXPECT_EQ(strict.exitCode, 1);
        EXPECT_NE(strict.err.find(GetParam().message), std::string::npos) << strict.err;
        // Strict mode still lists the packets read before the fault. Packet 10 must be missing
        // here, whereas the recovering run gives that number to the next whole packet.
        EXPECT_TRUE(listsPacket(strict.out, json, 9)) << strict.out;
        EXPECT_FALSE(listsPacket(strict.out, json, 10)) << strict.out;
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so "short-header" becomes
// "short_header".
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
    std::string text = dir + "/text.tpk", noise = dir + "/noise.tpk";
    writeFile(text, "hello, world\n");
    std::string bytes(5000, '\0');
    // The noise comes from a formula, so each run tests the same bytes. The product is taken
    // before the shift: index 1 gives 7919 >> 5 = 247, and index 2 gives 494, which is stored as
    // 238.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7919 >> 5);
    writeFile(noise, bytes);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The last two rows feed a bare video stream to decode. Strict mode reports the first
    // malformed header, while the default searches for packets and finds none. Both are failures
    // with status 1, not 3, since there was nothing to recover.
    const Case cases[] = {
        {{"decode", missing, "-o", dir + "/x.y4m"}, missing + ": cannot open: No such file or directory"},
        {{"info", missing}, missing + ": cannot open: No such file or directory"},
        {{"snapshot", missing, "--packet", "0", "-o", dir + "/x.png"}, missing + ": cannot open"},
        {{"contact", missing, "-o", dir + "/x.png"}, missing + ": cannot open"},
        {{"pack", "--video", missing, "-o", dir + "/x.tpk"}, missing + ": cannot open"},
        {{"decode", empty, "-o", dir + "/x.y4m"}, empty + ": holds no packets"},
        {{"info", empty}, empty + ": holds no packets"},
        {{"info", "--json", text}, text + ": holds no packets"},
        {{"info", noise}, noise + ": holds no packets"},
        {{"decode", dir, "-o", dir + "/x.y4m"}, dir + ": not a regular file"},
        {{"decode", "--strict", fixture("video/mpeg4_352x288.m4v"), "-o", dir + "/x.y4m"},
         "packet 0 at offset 0: malformed header: declared length"},
        {{"decode", fixture("video/mpeg4_352x288.m4v"), "-o", dir + "/x.y4m"},
         "mpeg4_352x288.m4v: holds no packets"},
    };
    for (const Case& test : cases) {
        ToolResult result = runTool(test.args);
        EXPECT_EQ(result.exitCode, 1) << test.message;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    }
}

TEST(BadInput, UnwritableOutputIsNamed) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v");
    // The parent directory does not exist, so creating the file must fail. The message is expected
    // to name the output and not the input.
    std::string out = scratchDir() + "/no-such-dir/x.y4m";
    ToolResult result = runTool({"decode", packed, "-o", out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(out + ": cannot create"), std::string::npos) << result.err;
}

// A header whose chunks and video overrun its length is damage to the
// reader, which resynchronises at the next packet; --strict hands the
// packet to the library, which rejects it.
TEST(BadInput, PacketsTheLibraryRejectsAreSkippedAsDamageOrCountedUnderStrict) {
    std::string stream = readFile(packFixture("video/mpeg4_352x288_nob.m4v"));
    std::vector<size_t> offsets = packetOffsets(stream);
    // The value is 1048576. With the 32 header bytes and no audio in this fixture, the packet
    // would need 1048608 bytes, the figure in the messages below. Its declared length is left
    // alone, so the packet boundaries remain valid.
    setLe32(stream, offsets[3] + 20, 1 << 20);  // videoLength far beyond the packet
    std::string path = scratchDir() + "/rejected.tpk";
    writeFile(path, stream);
    std::string out = scratchDir() + "/out.yuv";

    ToolResult recovered = runTool({"decode", path, "-o", out});
    EXPECT_EQ(recovered.exitCode, 3) << recovered.err;
    // The skipped range is exactly packet 3, from its own offset to that of packet 4. As the
    // skipped packet takes no number, packet 4 becomes packet 3 in the report.
    EXPECT_NE(recovered.err.find(std::to_string(offsets[4] - offsets[3]) + " damaged bytes skipped at offset " +
                                 std::to_string(offsets[3]) + ", before packet 3: chunks and video need 1048608 bytes"),
              std::string::npos)
        << recovered.err;
    EXPECT_NE(recovered.err.find("24 pictures of 352x288 written"), std::string::npos) << recovered.err;
    // Only the number of pictures is checked. Those that follow the lost one may be predicted from
    // it, so their content is not compared.
    EXPECT_EQ(readFile(out).size(), 24 * kPictureBytes);

    // The declared length is within range, so strict reading finds no fault in the stream itself.
    // The rejection by the library is counted in the summary and the exit status stays 0, unlike
    // the malformed lengths above.
    ToolResult strict = runTool({"decode", "--strict", path, "-o", out});
    EXPECT_EQ(strict.exitCode, 0) << strict.err;
    EXPECT_NE(strict.err.find("24 pictures of 352x288 written"), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("1 rejected packets"), std::string::npos) << strict.err;
    EXPECT_EQ(readFile(out).size(), 24 * kPictureBytes);

    ToolResult info = runTool({"info", "--strict", path});
    EXPECT_NE(info.out.find("rejected: chunks and video need 1048608 bytes, the packet declares"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("1 packets the library would reject"), std::string::npos) << info.out;
}

// Audio handed with the wrong --codec, or not as the library takes it.
TEST(BadInput, PackRefusesAudioThatDoesNotFitItsCodec) {
    std::string dir = scratchDir();
    std::string mp2 = readFile(fixture("audio/mp2_16k.mp2"));
    // Writes a copy of the mp2 fixture with one header byte of frame 3 changed, and returns its
    // path. The mask clears bits before the second one sets them: for the sample rate, 0xF3 clears
    // two bits and 0x04 sets the lower of them. Frames are 144 bytes long, so frame 3 begins at
    // 432, the offset in the messages. Frames 0 to 2 stay valid, so checking the first frame alone
    // would not be enough.
    auto variant = [&](const char* name, size_t byte, uint8_t andMask, uint8_t orMask) {
        std::string bytes = mp2;
        bytes[144 * 3 + byte] = char((uint8_t(bytes[144 * 3 + byte]) & andMask) | orMask);
        writeFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    // These 216 bytes are not a whole number of 160-byte blocks either, so the expected message
    // also requires the check for a WAV file to come before the one for the block size.
    writeFile(dir + "/fake.wav", std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string(200, '\x10'));
    // 1000 bytes are six blocks of 160 and 40 bytes over.
    writeFile(dir + "/odd.g726", std::string(1000, '\x55'));
    writeFile(dir + "/empty.ulaw", "");
    // Two whole frames and 50 bytes of a third, which starts at offset 288.
    writeFile(dir + "/cut.mp2", mp2.substr(0, 144 * 2 + 50));
    struct Case {
        std::string audio;
        const char* codec;
        std::string message;
    };
    // Raw mulaw and g721 have no header of their own, so a wrong file can be noticed only by its
    // resemblance to another format. The variant files are written while this table is being
    // built, so they exist before the loop starts.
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

// Building the string from iterators keeps zero bytes, which the headers contain, and lets them be
// joined to the other test data.
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Video the library cannot decode is refused, and no packet stream is left.
TEST(BadInput, PackRefusesVideoTheLibraryCannotDecode) {
    std::string dir = scratchDir();
    const std::string fixtureVideo = readFile(fixture("video/mpeg4_352x288.m4v"));
    // A VOP start code followed by 16 bytes of filler. The length 4 must be given, because the
    // literal begins with a zero byte and would otherwise produce an empty string.
    const std::string vop = std::string("\0\0\1\xB6", 4) + std::string(16, '\x55');
    VolFields hd;
    hd.width = 1920;
    hd.height = 1080;
    VolFields binaryShape;
    binaryShape.shape = 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // Each signature has an explicit length because of its zero bytes. In the MP4 row the literal
    // is split after \x20, since the f of "ftyp" is a hex digit and would be read as part of the
    // escape. A VOP follows each foreign signature, so finding one later in the file must not make
    // it acceptable. The cut row starts at the first VOP found from byte 100 on, which drops the
    // VOL header; the last row goes wrong only after 25 good pictures.
    const Case cases[] = {
        {"audio.m4v", readFile(fixture("audio/mulaw_8k.ulaw")), "it does not start with a start code (00 00 01)"},
        {"clip.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16) + vop, "looks like an AVI file"},
        {"clip.mp4", std::string("\0\0\0\x20" "ftypisom", 12) + vop, "looks like an MP4/QuickTime file"},
        {"clip.mkv", std::string("\x1A\x45\xDF\xA3", 4) + vop, "looks like a Matroska/WebM file"},
        {"clip.h264", std::string("\0\0\0\1\x67\x42\0\x1E", 8) + vop, "looks like H.264 video (Annex B)"},
        {"hd.m4v", asText(volHeader(hd)) + vop, "picture 0: picture size 1920x1080 is larger than the library's 1280x720"},
        {"shape.m4v", asText(volHeader(binaryShape)) + vop, "picture 0: the VOL header describes no rectangular picture"},
        {"cut.m4v", fixtureVideo.substr(fixtureVideo.find(vop.substr(0, 4), 100)),
         "no VOL header ahead of the first VOP, so the library cannot decode it"},
        {"late-hd.m4v", fixtureVideo + asText(volHeader(hd)) + vop,
         "picture 25: picture size 1920x1080 is larger than the library's 1280x720"},
    };
    for (const Case& test : cases) {
        std::string video = dir + "/" + test.name, out = dir + "/out.tpk";
        writeFile(video, test.bytes);
        ToolResult result = runTool({"pack", "--video", video, "-o", out});
        EXPECT_EQ(result.exitCode, 1) << test.name;
        // Messages about a picture must follow the file name directly. For the others this line
        // checks only that the file is named, and the next one looks for the text anywhere.
        EXPECT_NE(result.err.find(video + ": " + (test.message.find("picture") == 0 ? test.message : "")),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
        // This matters most for the last row, where the fault appears after 25 pictures that could
        // have been packed. The output path is shared by all rows, so a file left by one would
        // also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(out)) << test.name;
    }

    ToolResult noCodec = runTool({"pack", "--video", fixture("video/mpeg4_352x288.m4v"), "--audio",
                                  fixture("audio/mulaw_8k.ulaw"), "-o", dir + "/out.tpk"});
    // A missing option is a usage error, with status 2, while a fault in a file gives 1.
    EXPECT_EQ(noCodec.exitCode, 2);
    EXPECT_NE(noCodec.err.find("--audio needs --codec"), std::string::npos) << noCodec.err;
}

TEST(Usage, EverySubcommandHasHelpAndBadOptionsExitWithTwo) {
    for (const char* command : {"decode", "info", "pack", "snapshot", "contact"}) {
        ToolResult help = runTool({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--help"), std::string::npos) << help.out;
        // An unknown option has to be refused before the missing input is dealt with or together
        // with it: either way the status is 2 and the error points to the help.
        ToolResult bad = runTool({command, "--no-such-option"});
        EXPECT_EQ(bad.exitCode, 2) << command;
        EXPECT_NE(bad.err.find("Run with --help for more information."), std::string::npos) << bad.err;
    }
    EXPECT_EQ(runTool({}).exitCode, 2);
    ToolResult version = runTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // TARNEL_VERSION is a string literal that the compiler joins to its neighbours. Comparing the
    // entire output rules out additional text.
    EXPECT_EQ(version.out, "tarnel " TARNEL_VERSION "\n");
    ToolResult help = runTool({"--help"});
    EXPECT_NE(help.out.find("Exit status: 0 done, 1 failed"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("3 done but damaged bytes were skipped"), std::string::npos) << help.out;
}

// A name that selects no format is refused before anything is written;
// "-" and an explicit format still work.
TEST(Usage, OutputNamesMustNameAFormatTheToolWrites) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    std::string dir = scratchDir();
    const std::string pictureFormats = "it writes .y4m .yuv .i420 .md5 .png (or give the format with --format)";
    const std::string audioFormats = "it writes .md5 .wav .raw .pcm .s16 (or give the format with --audio-format)";
    const std::string remux = "use `tarnel remux` for Matroska/MP4";
    // The hint about remux is tested in both directions: it must appear where the flag is set and
    // must be absent where it is not.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool pointsToRemux;
    };
    // The stream holds both video and audio, so a refusal cannot be blamed on a missing track. The
    // .y4m row shows that an extension valid for pictures is still refused for audio. The rows for
    // snapshot and contact accept .png alone.
    const Case cases[] = {
        {{"decode", packed, "-o", dir + "/clip.mkv"}, "clip.mkv: .mkv names no format the tool writes pictures as; " + pictureFormats, true},
        {{"decode", packed, "-o", dir + "/clip.mp4"}, "clip.mp4: .mp4 names no format the tool writes pictures as", true},
        {{"decode", packed, "-o", dir + "/clip.jpg"}, "clip.jpg: .jpg names no format the tool writes pictures as; " + pictureFormats, false},
        {{"decode", packed, "-o", dir + "/clip"}, "clip: no extension names no format", false},
        {{"decode", packed, "-a", dir + "/clip.mka"}, "clip.mka: .mka names no format the tool writes audio as; " + audioFormats, true},
        {{"decode", packed, "-a", dir + "/clip.y4m"}, "clip.y4m: .y4m names no format the tool writes audio as", false},
        {{"snapshot", packed, "--packet", "3", "-o", dir + "/clip.jpg"}, "clip.jpg: .jpg is not .png", false},
        {{"contact", packed, "-o", dir + "/clip.jpg"}, "clip.jpg: .jpg is not .png", false},
        {{"decode", packed}, "give -o for pictures, -a for audio, or both", false},
    };
    for (const Case& test : cases) {
        ToolResult result = runTool(test.args);
        EXPECT_EQ(result.exitCode, 2) << test.message;
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(remux) != std::string::npos, test.pointsToRemux) << result.err;
    }
    // This has to run before the next command, which creates clip.mkv in the same directory.
    for (const char* name : {"clip.mkv", "clip.mp4", "clip.jpg", "clip", "clip.mka", "clip.y4m"})
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;

    // An explicit format takes precedence over the extension, so the file named .mkv must contain
    // y4m, recognised by its first 9 bytes.
    ToolResult named = runTool({"decode", "-q", packed, "--format", "y4m", "-o", dir + "/clip.mkv"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(readFile(dir + "/clip.mkv").substr(0, 9), "YUV4MPEG2");
    ToolResult piped = runTool({"decode", "-q", packed, "-a", "-"});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    // The first four bytes identify a WAV file, the default for audio sent to standard output.
    EXPECT_EQ(piped.out.substr(0, 4), "RIFF");
}

}  // namespace
}  // namespace tarnel_test
