// tarnel snapshot and tarnel contact: PNG files read back with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

// Runs the tool's snapshot and contact commands on packed fixtures and checks the pixels of the
// PNG files they write. Snapshots are compared with the I420 pictures that decode writes for the
// same packed file, converted to RGB here as an independent reference. Contact sheets are checked
// for size, for marker colours in the waveform strip, and for a first thumbnail that matches a
// snapshot of packet 0. The PNG files are read into the same packed RGB form, so the checks share
// one way to address pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    // Rows follow each other without padding, three bytes a pixel: in a 176-wide image, pixel (1,
    // 1) starts at byte (176 + 1) * 3 = 531. The coordinates must lie inside the image.
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
// value.
Image readPng(const std::string& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << path << ": " << image.message;
    // Set after the header is read and before the size is computed: PNG_IMAGE_SIZE and the final
    // read both follow this format, whatever the file itself stores.
    image.format = PNG_FORMAT_RGB;
    Image result;
    result.width = int(image.width);
    result.height = int(image.height);
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr)) << image.message;
    return result;
}

// BT.601, limited range, in floating point: the reference for the tool's fixed point.
void expectRgbOf(const Image& image, const std::string& i420, int width, int height) {
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    const uint8_t* luma = reinterpret_cast<const uint8_t*>(i420.data());
    // The planes lie end to end. At 352x288, U starts at byte 101376 and V at 126720.
    const uint8_t* u = luma + width * height;
    const uint8_t* v = u + width * height / 4;
    int worst = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double l = 1.164 * (luma[y * width + x] - 16);
            // One chroma sample serves a 2x2 block of pixels: at width 352, pixel (5, 3) takes
            // index 1 * 176 + 2 = 178.
            double cb = u[(y / 2) * (width / 2) + x / 2] - 128.0, cr = v[(y / 2) * (width / 2) + x / 2] - 128.0;
            double expected[3] = {l + 1.596 * cr, l - 0.813 * cr - 0.391 * cb, l + 2.018 * cb};
            for (int c = 0; c < 3; ++c) {
                // Clamped before rounding, since bright or saturated input leaves the byte range:
                // luma 255 alone gives about 278.
                int want = int(std::lround(std::fmin(255, std::fmax(0, expected[c]))));
                worst = std::max(worst, std::abs(want - image.at(x, y)[c]));
            }
        }
    // One level of difference per channel is allowed for rounding.
    EXPECT_LE(worst, 1);
}

TEST(Snapshot, WritesThePictureShownAfterThePacket) {
    struct Case {
        const char* video;
        size_t packet;
        size_t picture;  // index in the decoded sequence: B-picture streams run one behind
        int width, height;
    };
    const Case cases[] = {
        {"mpeg4_352x288_nob", 0, 0, 352, 288},
        {"mpeg4_352x288_nob", 13, 13, 352, 288},
        // Nothing is out after packet 0 of a B-picture stream: the picture it holds.
        {"mpeg4_352x288", 0, 0, 352, 288},
        {"mpeg4_352x288", 13, 12, 352, 288},
        {"mpeg4_1280x720_nob", 5, 5, 1280, 720},
        {"mpeg4_2x2", 1, 1, 2, 2},
        {"mpeg4_8190x2", 2, 2, 8190, 2},
    };
    for (const Case& test : cases) {
        std::string packed = packFixture(std::string("video/") + test.video + ".m4v");
        std::string dir = scratchDir();
        ASSERT_EQ(runTool({"decode", "-q", packed, "-o", dir + "/all.yuv"}).exitCode, 0);
        ToolResult result = runTool({"snapshot", packed, "--packet", std::to_string(test.packet), "-o", dir + "/shot.png"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        size_t pictureBytes = size_t(test.width) * test.height * 3 / 2;
        std::string picture = readFile(dir + "/all.yuv").substr(test.picture * pictureBytes, pictureBytes);
        expectRgbOf(readPng(dir + "/shot.png"), picture, test.width, test.height);
    }
}

TEST(Snapshot, RefusesPacketsBeyondTheEnd) {
    std::string dir = scratchDir();
    std::string packed = packFixture("video/mpeg4_352x288.m4v");
    ToolResult beyond = runTool({"snapshot", packed, "--packet", "25", "-o", dir + "/x.png"});
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_NE(beyond.err.find(packed + ": has no packet 25"), std::string::npos) << beyond.err;
}

// A B-picture stream of one picture gives it only at its end, when the
// decoder is made to release it: every packet's snapshot is that picture.
TEST(Snapshot, ReachesTheOnlyPictureOfAOnePictureBStream) {
    std::string dir = scratchDir();
    std::string packed = readFile(packFixture("video/mpeg4_352x288.m4v", "audio/mulaw_8k.ulaw", "mulaw"));
    std::vector<size_t> offsets = packetOffsets(packed);
    // Its first packet (the VOL and I-VOP) and the audio-only packets after the video.
    std::string one = packed.substr(0, offsets[1]) + packed.substr(offsets[25]);
    writeFile(dir + "/one.tpk", one);
    ASSERT_EQ(runTool({"decode", "-q", dir + "/one.tpk", "-o", dir + "/all.yuv"}).exitCode, 0);
    ASSERT_EQ(readFile(dir + "/all.yuv").size(), size_t(352) * 288 * 3 / 2);
    for (const char* packet : {"0", "1", "20"}) {
        ToolResult result = runTool({"snapshot", dir + "/one.tpk", "--packet", packet, "-o", dir + "/shot.png"});
        ASSERT_EQ(result.exitCode, 0) << packet << ": " << result.err;
        expectRgbOf(readPng(dir + "/shot.png"), readFile(dir + "/all.yuv"), 352, 288);
    }
}

// On a terminal decode, contact and snapshot draw a progress line, and
// clear it; -q draws none. `script` gives them a terminal.
TEST(Progress, IsDrawnOnATerminalByEveryCommandThatDecodes) {
    std::string dir = scratchDir();
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    // A short file draws once, at its end: snapshot reads to its last packet.
    const std::string last = std::to_string(packetOffsets(readFile(packed)).size() - 1);
    const std::vector<std::vector<std::string>> commands = {
        {"decode", packed, "-o", dir + "/out.md5"},
        {"contact", packed, "-o", dir + "/sheet.png"},
        {"snapshot", packed, "--packet", last, "-o", dir + "/shot.png"},
    };
    for (const auto& command : commands) {
        for (bool quiet : {false, true}) {
            std::string words = std::string(TARNEL_TOOL);
            for (const std::string& word : command) words += " '" + word + "'";
            if (quiet) words += " -q";
            std::string out = dir + "/terminal.txt";
            std::string shell = "script -qec \"" + words + "\" /dev/null > '" + out + "'";
            ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
            std::string drawn = readFile(out);
            EXPECT_EQ(drawn.find("packets/s") != std::string::npos, !quiet) << command[0] << ": " << drawn;
            if (!quiet) {
                EXPECT_NE(drawn.find("\r\033[K"), std::string::npos) << command[0] << ": not cleared";
            }
        }
    }
}

bool hasColour(const Image& image, int top, int bottom, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y)[0] == r && image.at(x, y)[1] == g && image.at(x, y)[2] == b) return true;
    return false;
}

// Thumbnails are shrunk by the smallest whole factor that makes them at
// most 320 wide, 4 px apart, with a 100 px waveform strip beneath.
TEST(Contact, SheetSizeFollowsThumbnailsAndTheWaveformShowsTheAudio) {
    struct Case {
        const char* video;
        const char* audio;
        const char* codec;
        std::vector<std::string> grid;
        int width, height;
    };
    const Case cases[] = {
        {"mpeg4_352x288", "mulaw_8k.ulaw", "mulaw", {}, 4 * 176 + 5 * 4, 3 * 144 + 4 * 4 + 100 + 4},
        {"xvid_1280x720", "mp2_16k.mp2", "mp2", {}, 4 * 320 + 5 * 4, 3 * 180 + 4 * 4 + 100 + 4},
        {"mpeg4_352x288_nob", "", "", {"--columns", "2", "--rows", "1"}, 2 * 176 + 3 * 4, 144 + 2 * 4 + 100 + 4},
        // The smallest and the widest pictures: thumbnails of at least a pixel each way.
        {"mpeg4_2x2", "", "", {}, 4 * 2 + 5 * 4, 3 * 2 + 4 * 4 + 100 + 4},
        {"mpeg4_8190x2", "", "", {}, 4 * 315 + 5 * 4, 3 * 1 + 4 * 4 + 100 + 4},
    };
    for (const Case& test : cases) {
        std::string packed = packFixture(std::string("video/") + test.video + ".m4v",
                                         *test.audio ? std::string("audio/") + test.audio : "", test.codec);
        std::string sheet = scratchDir() + "/sheet.png";
        std::vector<std::string> args{"contact", packed, "-o", sheet};
        args.insert(args.end(), test.grid.begin(), test.grid.end());
        ToolResult result = runTool(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Image image = readPng(sheet);
        EXPECT_EQ(image.width, test.width) << test.video;
        EXPECT_EQ(image.height, test.height) << test.video;
        int strip = image.height - 104;
        EXPECT_EQ(hasColour(image, strip, image.height, 120, 220, 120), *test.audio != 0) << test.video;
        if (!*test.audio) {  // the axis, which the waveform would cover
            EXPECT_TRUE(hasColour(image, strip, image.height, 90, 90, 90)) << test.video;
        }
    }
}

TEST(Contact, FirstThumbnailIsTheFirstPictureShrunk) {
    std::string packed = packFixture("video/mpeg4_352x288_nob.m4v");
    std::string dir = scratchDir();
    ASSERT_EQ(runTool({"contact", packed, "-o", dir + "/sheet.png"}).exitCode, 0);
    ASSERT_EQ(runTool({"snapshot", packed, "--packet", "0", "-o", dir + "/first.png"}).exitCode, 0);
    Image sheet = readPng(dir + "/sheet.png"), first = readPng(dir + "/first.png");
    int worst = 0;
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 176; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += first.at(2 * x + dx, 2 * y + dy)[c];
                // The thumbnail must be the truncated mean of each 2x2 block, shifted by the 4 px
                // margin: 10, 11, 11, 11 sum to 43 and give 10. No tolerance is allowed, as both
                // images come from the same conversion.
                worst = std::max(worst, std::abs(sum / 4 - sheet.at(4 + x, 4 + y)[c]));
            }
    EXPECT_EQ(worst, 0);
}

}  // namespace
}  // namespace tarnel_test
