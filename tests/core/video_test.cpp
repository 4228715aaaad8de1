// MPEG-4 Part 2 video through the public interface, checked picture by
// picture against ffmpeg's decode of the same elementary streams (made with
// its xvidcore-compatible IDCT, so the pictures match bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/packets.h"
#include "tarnel/tarnel.h"

namespace {

struct Stream {
    const char* name;
    int32_t width, height;
    bool reorderDelay;  // has B-pictures
};

std::string blackPictureMd5(const Stream& stream) {
    const size_t luma = static_cast<size_t>(stream.width) * stream.height;
    Bytes black(luma * 3 / 2, 128);
    std::fill(black.begin(), black.begin() + luma, 16);
    return md5Hex(black.data(), black.size());
}

std::vector<Bytes> pictures(const Stream& stream) {
    const std::string base = std::string("video/") + stream.name;
    return splitBySizes(readFixture(base + ".m4v"), readNumbers(base + ".sizes"));
}

// Decodes the stream one coded picture per packet and returns the md5 of the
// picture buffer after each packet.
std::vector<std::string> decodeStream(const Stream& stream, int32_t width, int32_t height) {
    const int32_t size[2] = {width, height};
    int32_t handle = -1;
    EXPECT_EQ(Create(&handle, size), 0);
    std::vector<std::string> md5s;
    uint32_t tag = 0;
    for (const Bytes& picture : pictures(stream)) {
        PacketPlan plan;
        plan.tag = tag++;
        plan.video = picture;
        const Bytes packet = buildPacket(plan);
        DecodeOutput out;
        EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        EXPECT_EQ(out.tag, plan.tag);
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
    const std::vector<std::string> expected = readFrameMd5s(std::string("video/") + stream.name + ".framemd5");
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

// A stream larger than the instance is decoded but never output: the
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
