// MPEG-4 Part 2 video through the public interface, checked picture by
// picture against ffmpeg's decode of the same elementary streams (made with
// its xvidcore-compatible IDCT, so the pictures match bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/packets.h"
#include "tarnel/tarnel.h"

namespace {

struct Stream {
    const char* name;
    int32_t width, height;
    bool reorderDelay;  // has B-pictures
};

// By name: GoogleTest would otherwise print the struct's padding bytes.
void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

std::string blackPictureMd5(const Stream& stream) {
    const size_t luma = static_cast<size_t>(stream.width) * stream.height;
    Bytes black(luma * 3 / 2, 128);
    std::fill(black.begin(), black.begin() + luma, 16);
    return md5Hex(black.data(), black.size());
}

std::vector<Bytes> pictures(const Stream& stream) {
    return readPictures(stream.name);
}

std::vector<std::string> expectedMd5s(const Stream& stream) {
    return readFrameMd5s(std::string("video/") + stream.name + ".framemd5");
}

// Decodes the stream one coded picture per packet and returns the md5 of the
// picture buffer after each packet. `addAudio` may put chunks around the
// video and returns the PCM bytes the packet should then yield.
std::vector<std::string> decodeStream(const Stream& stream, int32_t width, int32_t height,
                                      const std::function<int32_t(PacketPlan&)>& addAudio = {}) {
    const int32_t size[2] = {width, height};
    int32_t handle = -1;
    EXPECT_EQ(Create(&handle, size), 0);
    std::vector<std::string> md5s;
    uint32_t tag = 0;
    for (const Bytes& picture : pictures(stream)) {
        PacketPlan plan;
        plan.tag = tag++;
        plan.video = picture;
        const int32_t pcmBytes = addAudio ? addAudio(plan) : 0;
        const Bytes packet = buildPacket(plan);
        DecodeOutput out;
        EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        EXPECT_EQ(out.tag, plan.tag);
        EXPECT_EQ(out.pcmBytes, pcmBytes);
        md5s.push_back(md5Hex(out.picture, static_cast<size_t>(out.pictureSize)));
    }
    Release(handle);
    return md5s;
}

class Video : public ::testing::TestWithParam<Stream> {
protected:
    void SetUp() override { ASSERT_EQ(Initial(), 0); }
    void TearDown() override { Cleanup(); }
};

}  // namespace

// Without B-pictures every packet yields its own picture at once.
TEST_P(Video, EveryPacketYieldsFfmpegsPicture) {
    const Stream& stream = GetParam();
    const std::vector<std::string> expected = expectedMd5s(stream);
    const std::vector<std::string> decoded = decodeStream(stream, stream.width, stream.height);
    if (stream.reorderDelay) {
        // Pictures come out one packet late, once each, in display order: a
        // packet that only completes a reordered pair, or holds a
        // not-coded placeholder, repeats the picture before it. The very
        // last picture would need one more packet.
        std::vector<std::string> shown;
        for (const std::string& md5 : decoded)
            if (md5 != blackPictureMd5(stream) && (shown.empty() || shown.back() != md5)) shown.push_back(md5);
        ASSERT_EQ(shown.size() + 1, expected.size());
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), expected.begin()));
    } else {
        EXPECT_EQ(decoded, expected);
    }
}

// A stream larger than the instance never reaches the video decoder: the
// picture buffer keeps its black picture and nothing is written past it.
TEST_P(Video, StreamLargerThanTheInstanceLeavesThePictureAlone) {
    const Stream& stream = GetParam();
    const int32_t width = stream.width / 2, height = stream.height / 2;
    const std::vector<std::string> decoded = decodeStream(stream, width, height);
    const Stream small{stream.name, width, height, stream.reorderDelay};
    for (const std::string& md5 : decoded) EXPECT_EQ(md5, blackPictureMd5(small));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Video,
                         ::testing::Values(Stream{"mpeg4_352x288", 352, 288, true},
                                           Stream{"mpeg4_352x288_nob", 352, 288, false},
                                           Stream{"xvid_352x288", 352, 288, true},
                                           Stream{"xvid_352x288_nob", 352, 288, false},
                                           Stream{"mpeg4_1280x720_nob", 1280, 720, false},
                                           Stream{"xvid_1280x720", 1280, 720, true},
                                           Stream{"sample_352x288", 352, 288, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Audio chunks ahead of and behind the payload, of every codec and layout,
// leave the pictures exactly as they are.
TEST(VideoWithAudio, ChunksAroundThePayloadLeaveThePicturesAlone) {
    struct Case {
        const char* what;
        uint8_t codec;
        bool prefixedLayout;
        uint16_t chunkSize;
        size_t leading, trailing;
        int32_t pcmBytes;
    };
    const Case cases[] = {
        {"mu-law", kAudioCodecMulaw, false, 160, 1, 1, 640},
        {"G.721 prefixed", kAudioCodecG721, true, 188, 2, 0, 1280},
        {"Layer II behind", kAudioCodecLayer2, false, 144, 0, 1, 2304},
        {"code 7", 7, false, 100, 1, 3, 0},
    };
    const Stream stream{"xvid_352x288_nob", 352, 288, false};
    ASSERT_EQ(Initial(), 0);
    for (const Case& c : cases) {
        const auto addAudio = [&](PacketPlan& plan) {
            plan.audioCodec = c.codec;
            plan.layout = c.prefixedLayout ? kPrefixedLayout : 0;
            plan.chunkSize = c.chunkSize;
            plan.leading.assign(c.leading, Bytes(c.chunkSize, 0x21));
            plan.trailing.assign(c.trailing, Bytes(c.chunkSize, 0x21));
            return c.pcmBytes;
        };
        EXPECT_EQ(decodeStream(stream, 352, 288, addAudio), expectedMd5s(stream)) << c.what;
    }
    Cleanup();
}

// ClearBuf empties the bitstream buffer only: the picture stays, and the
// video decoder goes on with the next picture of the stream.
TEST(VideoClearBuf, KeepsThePictureAndTheStream) {
    const Stream stream{"xvid_352x288_nob", 352, 288, false};
    const std::vector<Bytes> coded = pictures(stream);
    const std::vector<std::string> expected = expectedMd5s(stream);
    ASSERT_EQ(Initial(), 0);
    const int32_t size[2] = {352, 288};
    int32_t handle = -1;
    ASSERT_EQ(Create(&handle, size), 0);
    const auto decodeVideo = [&](const Bytes& video) {
        PacketPlan plan;
        plan.video = video;
        const Bytes packet = buildPacket(plan);
        DecodeOutput out;
        EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        return md5Hex(out.picture, static_cast<size_t>(out.pictureSize));
    };
    EXPECT_EQ(decodeVideo(coded[0]), expected[0]);
    EXPECT_EQ(ClearBuf(handle), 0);
    EXPECT_EQ(decodeVideo({}), expected[0]);
    EXPECT_EQ(decodeVideo(coded[1]), expected[1]);
    Cleanup();
}
