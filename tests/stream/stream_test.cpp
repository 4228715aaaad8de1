// The stream layer on its own: packet headers, the packet reader and the
// picture rule, without the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "support/packets.h"

namespace {

using tarnel::Packet;
using tarnel::PacketHeader;
using tarnel::PacketReader;

std::string writeTemp(const std::string& name, const Bytes& bytes) {
    std::string path = (std::filesystem::temp_directory_path() / ("tarnel_stream_test_" + name)).string();
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

TEST(PacketHeaderTest, WriteThenParseGivesTheSameFields) {
    PacketHeader header;
    header.layout = 1;
    header.length = 70000;
    header.tag = 0xA1B2C3D4;
    header.videoLength = 65000;
    header.trailingChunks = 3;
    header.leadingChunks = -2;
    header.chunkSize = 0x1234;
    header.audioCodec = 14;
    uint8_t bytes[kPacketHeaderBytes];
    tarnel::writePacketHeader(header, bytes);
    PacketHeader back = tarnel::parsePacketHeader(bytes);
    EXPECT_EQ(back.layout, header.layout);
    EXPECT_EQ(back.length, header.length);
    EXPECT_EQ(back.tag, header.tag);
    EXPECT_EQ(back.videoLength, header.videoLength);
    EXPECT_EQ(back.trailingChunks, header.trailingChunks);
    EXPECT_EQ(back.leadingChunks, header.leadingChunks);
    EXPECT_EQ(back.chunkSize, header.chunkSize);
    EXPECT_EQ(back.audioCodec, header.audioCodec);
    EXPECT_TRUE(tarnel::packetLayoutProblem(back).has_value());  // negative leading count
}

TEST(PacketReaderTest, ReadsPacketsBackToBackThenReportsATruncatedOne) {
    Bytes file;
    for (uint32_t tag : {10u, 20u}) {
        Bytes packet = tarnel::videoOnlyPacket(Bytes(100 + tag, 0x55), tag);
        file.insert(file.end(), packet.begin(), packet.end());
    }
    Bytes third = tarnel::videoOnlyPacket(Bytes(50, 0x66), 30);
    file.insert(file.end(), third.begin(), third.end() - 10);
    PacketReader reader(writeTemp("truncated", file), tarnel::ReadMode::Strict);

    Packet packet;
    ASSERT_TRUE(reader.next(packet));
    EXPECT_EQ(packet.header.tag, 10u);
    EXPECT_EQ(packet.offset, 0u);
    ASSERT_TRUE(reader.next(packet));
    EXPECT_EQ(packet.header.tag, 20u);
    EXPECT_EQ(packet.offset, 32u + 110u);
    EXPECT_EQ(packet.index, 1u);
    EXPECT_THROW(reader.next(packet), tarnel::DamagedStream);
}

// Following each fixture's coded pictures one packet at a time, the picture
// rule gives exactly the pictures a bit-exact decoder gives.
class PictureRuleTest : public testing::TestWithParam<const char*> {};

TEST_P(PictureRuleTest, CountsEveryPictureOfTheFixture) {
    std::string stream = GetParam();
    tarnel::PictureTracker tracker;
    size_t pictures = 0;
    for (const Bytes& coded : readPictures(stream)) pictures += tracker.yieldsPicture(coded.data(), coded.size());
    if (auto flush = tracker.flushVideo()) pictures += tracker.yieldsPicture(flush->data(), flush->size());
    EXPECT_EQ(pictures, readFrameMd5s("video/" + stream + ".framemd5").size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PictureRuleTest,
                         testing::Values("mpeg4_352x288", "mpeg4_352x288_nob", "xvid_352x288", "xvid_352x288_nob",
                                         "xvid_1280x720", "mpeg4_1280x720_nob"));

}  // namespace
