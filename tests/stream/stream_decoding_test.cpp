// The stream layer's decoding through the library, and tarnel info's
// summary, on a file whose picture size changes: a B-picture stream at
// 352x288, then 176x144.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/stream_decoding.h"
#include "stream/stream_info.h"
#include "support/packets.h"

namespace {

using tarnel::PictureSize;

const char* const kParts[] = {"xvid_352x288", "mpeg4_176x144_30000_1001"};

// One video-only packet per coded picture of each part, in turn.
std::string sizeChangeFile() {
    Bytes file;
    uint32_t tag = 0;
    for (const char* part : kParts)
        for (const Bytes& coded : readPictures(part)) {
            Bytes packet = tarnel::videoOnlyPacket(coded, tag++);
            file.insert(file.end(), packet.begin(), packet.end());
        }
    return writeTempFile("stream_decoding_test.tpk", file);
}

struct Decoded {
    std::vector<std::vector<std::string>> md5s;  // of each part's pictures, started by onPictureSize
    std::vector<PictureSize> sizes;
    std::vector<size_t> sizePackets;  // where each size starts
    std::vector<size_t> flushes;      // the index of each flush step
    size_t packets = 0;
};

Decoded decode(const std::string& path, std::optional<PictureSize> size) {
    tarnel::PacketReader reader(path, tarnel::ReadMode::Strict);
    auto first = std::make_shared<tarnel::Packet>();
    EXPECT_TRUE(reader.next(*first));
    Decoded decoded;
    tarnel::StreamDecodingOptions options;
    options.name = path;
    options.size = size;
    options.onPictureSize = [&](PictureSize pictureSize, const std::optional<tarnel::m4v::VolHeader>&, size_t packet) {
        decoded.sizes.push_back(pictureSize);
        decoded.sizePackets.push_back(packet);
        decoded.md5s.emplace_back();
    };
    tarnel::StreamDecoding decoding([&](tarnel::Packet& packet) { return reader.next(packet); }, first, options);
    tarnel::DecodedStep step;
    std::optional<tarnel::StreamTime> previous;
    while (decoding.next(step)) {
        if (!step.packet) decoded.flushes.push_back(step.index);
        if (!step.newPicture) continue;
        EXPECT_EQ(step.output.pictureSize, decoding.instance()->pictureBytes());
        decoded.md5s.back().push_back(md5Hex(step.output.picture, step.output.pictureSize));
        EXPECT_TRUE(step.time);
    }
    decoded.packets = decoding.packets();
    return decoded;
}

TEST(StreamDecodingTest, FollowsSizeChangesWithAFlushAndGivesEveryPictureOfEachPart) {
    const std::string path = sizeChangeFile();
    const size_t firstPart = readPictures(kParts[0]).size();
    Decoded decoded = decode(path, std::nullopt);

    ASSERT_EQ(decoded.sizes.size(), 2u);
    EXPECT_EQ(decoded.sizes[0], (PictureSize{352, 288}));
    EXPECT_EQ(decoded.sizes[1], (PictureSize{176, 144}));
    EXPECT_EQ(decoded.sizePackets, (std::vector<size_t>{0, firstPart}));
    // The B-picture stream's held picture comes out before the new size starts.
    EXPECT_EQ(decoded.flushes.front(), firstPart);
    EXPECT_EQ(decoded.packets, firstPart + readPictures(kParts[1]).size());
    for (size_t part = 0; part < 2; ++part)
        EXPECT_EQ(decoded.md5s[part], readFrameMd5s(std::string("video/") + kParts[part] + ".framemd5")) << kParts[part];

    // tarnel info's summary counts the same pictures in the same parts.
    tarnel::PacketReader reader(path);
    tarnel::StreamSummary summary = tarnel::summarizeStream(reader, tarnel::InfoPass{path, false, {}, {}, {}});
    ASSERT_EQ(summary.parts.size(), 2u);
    for (size_t part = 0; part < 2; ++part) {
        EXPECT_EQ(summary.parts[part].packet, decoded.sizePackets[part]);
        EXPECT_EQ(summary.parts[part].pictures, decoded.md5s[part].size());
    }
    EXPECT_EQ(summary.packets, decoded.packets);
    EXPECT_EQ(summary.parts[1].pictureRate()->num, 30000);
    EXPECT_EQ(summary.parts[1].pictureRate()->den, 1001);
}

// At one given size, a picture of a VOL larger than the instance is decoded
// but not handed out; one that fits is.
TEST(StreamDecodingTest, AGivenSizeKeepsOneInstanceAndHandsOutOnlyPicturesThatFit) {
    const std::string path = sizeChangeFile();
    struct Case {
        PictureSize size;
        std::vector<bool> partsGivePictures;
    };
    for (const Case& c : {Case{{352, 288}, {true, true}}, Case{{176, 144}, {false, true}}}) {
        Decoded decoded = decode(path, c.size);
        ASSERT_EQ(decoded.sizes, std::vector<PictureSize>{c.size});
        size_t pictures = decoded.md5s[0].size();
        size_t expected = 0;
        for (size_t part = 0; part < 2; ++part)
            if (c.partsGivePictures[part]) expected += readFrameMd5s(std::string("video/") + kParts[part] + ".framemd5").size();
        EXPECT_EQ(pictures, expected) << c.size.text();
    }
}

}  // namespace
