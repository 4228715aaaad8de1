// The skimming reader gives the packets PacketReader gives a clean file,
// reading a small part of it, and stops where PacketReader meets damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "stream/packet_skim.h"
#include "stream/packet_stream.h"

namespace tarnel {
namespace {

const std::string kSample = std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_mulaw.tpk";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed when its statement ends, before the
// caller opens the path. The process id keeps test processes running at the same time off each
// other's files, and the name does the same for the cases within one process.
std::string scratchCopy(const std::string& bytes, const std::string& name) {
    std::string path = (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()) + ".tpk")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(PacketSkimmer, GivesTheReadersPacketsFromTheirHeadersAndVideoHeads) {
    PacketReader reader(kSample);
    PacketSkimmer skimmer(kSample);
    Packet packet;
    SkimmedPacket skimmed;
    size_t packets = 0;
    while (reader.next(packet)) {
        ASSERT_TRUE(skimmer.next(skimmed)) << packet.index;
        EXPECT_EQ(skimmed.index, packet.index);
        EXPECT_EQ(skimmed.offset, packet.offset);
        EXPECT_EQ(skimmed.header.length, packet.header.length);
        // Video shorter than the cap is expected whole. The size has to be asserted before the
        // comparison below, which takes its length from videoHead and would run past the packet's
        // video if the head were too long.
        size_t head = std::min(size_t(packet.header.videoLength), kSkimmedVideoBytes);
        ASSERT_EQ(skimmed.videoHead.size(), head);
        EXPECT_TRUE(std::equal(skimmed.videoHead.begin(), skimmed.videoHead.end(), packet.video()));
        ++packets;
    }
    EXPECT_FALSE(skimmer.next(skimmed));
    EXPECT_FALSE(skimmer.damaged());
    EXPECT_EQ(packets, 100u);
}

struct DamageCase {
    const char* name;
    bool truncate;  // else the length field of packet 40 is garbage
};

class SkimmedDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(SkimmedDamage, StopsWhereTheReaderWouldSkip) {
    std::string bytes = readAll(kSample);
    PacketReader clean(kSample);
    Packet packet;
    uint64_t offset40 = 0, end = 0;
    while (clean.next(packet)) {
        if (packet.index == 40) offset40 = packet.offset;
        // Overwritten at each packet, so it is left at the end of the last one.
        end = packet.offset + packet.bytes.size();
    }
    if (GetParam().truncate) {
        // The cut falls within the last packet, so of 100 packets the 99 before it remain whole.
        bytes.resize(size_t(end) - 10);
    } else {
        // The length is little-endian in bytes 4 to 7. Setting its lowest and highest bytes makes
        // it at least 0x7F0000FF, over two billion yet still positive as a signed 32-bit value.
        bytes[size_t(offset40) + 4] = char(0xFF), bytes[size_t(offset40) + 7] = char(0x7F);
    }
    std::string path = scratchCopy(bytes, GetParam().name);
    PacketSkimmer skimmer(path);
    SkimmedPacket skimmed;
    size_t packets = 0;
    while (skimmer.next(skimmed)) ++packets;
    // next() returns false at a clean end as well, so only this flag tells the two apart.
    EXPECT_TRUE(skimmer.damaged());
    // Indexes start at 0, so packets 0 to 39 come before the bad one.
    EXPECT_EQ(packets, GetParam().truncate ? 99u : 40u);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, SkimmedDamage,
                         testing::Values(DamageCase{"truncated", true}, DamageCase{"bad_length", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketReader, SeekGoesOnAtAPacketAsIfThoseBeforeHadBeenRead) {
    PacketReader whole(kSample);
    std::vector<Packet> packets;
    for (Packet packet; whole.next(packet);) packets.push_back(packet);
    PacketReader reader(kSample);
    // The index is passed along with the offset because numbering goes on from it: the next packet
    // read must report 60.
    reader.seek(packets[60].offset, 60);
    Packet packet;
    for (size_t index = 60; index < packets.size(); ++index) {
        ASSERT_TRUE(reader.next(packet));
        EXPECT_EQ(packet.index, index);
        EXPECT_EQ(packet.bytes, packets[index].bytes);
    }
    EXPECT_FALSE(reader.next(packet));
}

}  // namespace
}  // namespace tarnel
