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
    tarnel::StreamSummary summary = tarnel::summarizeStream(reader, tarnel::InfoPass{path, false, {}, {}, {}, {}});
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

// The picture size rule: whole pictures (even sides) up to the library's
// 1280x720 pixels. The library's colour planes are (w / 2) x (h / 2), so an
// odd size is refused, whatever its area.
TEST(PictureSizeRule, TakesEvenSizesWithinTheLibrarysPicture) {
    struct Case {
        PictureSize size;
        bool taken;
    };
    for (const Case& c : {Case{{2, 2}, true}, Case{{1280, 720}, true}, Case{{8190, 2}, true}, Case{{2, 460800}, true},
                          Case{{1, 1}, false}, Case{{353, 288}, false}, Case{{352, 287}, false},
                          Case{{8191, 1}, false}, Case{{1281, 720}, false}, Case{{1282, 720}, false},
                          Case{{2, 460802}, false}, Case{{0, 288}, false}, Case{{-2, 2}, false},
                          Case{{65536, 65536}, false}}) {
        EXPECT_EQ(c.size.shownExactly(), c.taken) << c.size.text();
        EXPECT_EQ(c.size.refusal().has_value(), !c.taken) << c.size.text();
        if (c.taken) {
            EXPECT_EQ(c.size.i420Bytes(), size_t(c.size.width) * c.size.height * 3 / 2);
            EXPECT_LE(c.size.i420Bytes(), size_t(kPictureBytes));
        } else {
            EXPECT_EQ(*c.size.refusal(), "picture size " + c.size.text() +
                                             " is not decoded: the library gives whole pictures of even width and "
                                             "height up to 921600 pixels (1280x720)");
        }
    }
}

// A VOL of a size the rule refuses ends decoding with its refusal, naming
// the packet, whether or not the instance's size is given: a given even
// size that holds an odd VOL would show it without its last colour.
TEST(PictureSizeRule, StreamDecodingRefusesOddVols) {
    const Bytes video = readFixture("odd_size/mpeg4_353x288.m4v");
    const std::string path = writeTempFile("odd_vol.tpk", tarnel::videoOnlyPacket(video, 0));
    for (const std::optional<PictureSize>& size : {std::optional<PictureSize>{}, std::optional<PictureSize>{{354, 288}}}) {
        try {
            decode(path, size);
            ADD_FAILURE() << "353x288 decoded";
        } catch (const tarnel::StreamError& error) {
            EXPECT_EQ(std::string(error.what()), path + ": packet 0: picture size 353x288 is not decoded: the library "
                                                        "gives whole pictures of even width and height up to 921600 "
                                                        "pixels (1280x720)");
        }
    }
    EXPECT_THROW(tarnel::LibraryDecoder(PictureSize{353, 288}), tarnel::StreamError);
}

}  // namespace
