// The packet stream reader holds a window of the file, not the file: reading
// a file of many megabytes, damaged or not, takes no more memory than the
// largest packet and the look-ahead recovery may need.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "robustness/alloc_harness.h"
#include "robustness/stream_packets.h"
#include "stream/packet_stream.h"

namespace {

// Twice the largest packet with the header after it, and the packet copy.
constexpr int64_t kReaderBound = 3 * (int64_t(kMaxPacketLength) + kPacketHeaderBytes) + 64 * 1024;

struct File {
    std::string path;
    size_t packets = 0;
    size_t damagedPlaces = 0;
};

// Forty copies of a fixture stream's packets, each followed by 256 KB of
// noise when `damaged`.
File writeFile(const std::string& name, bool damaged) {
    const std::vector<Bytes> packets = streamPackets("sample_352x288", kMulawTrack, 250);
    File file{(std::filesystem::temp_directory_path() / ("tarnel_reader_memory_" + name + ".tpk")).string()};
    FILE* out = std::fopen(file.path.c_str(), "wb");
    std::mt19937 random(7);
    Bytes noise(256 * 1024);
    for (int copy = 0; copy < 40; ++copy) {
        for (const Bytes& packet : packets) std::fwrite(packet.data(), 1, packet.size(), out);
        file.packets += packets.size();
        if (!damaged) continue;
        for (uint8_t& byte : noise) byte = uint8_t(random());
        std::fwrite(noise.data(), 1, noise.size(), out);
        ++file.damagedPlaces;
    }
    std::fclose(out);
    return file;
}

class ReaderMemory : public testing::TestWithParam<bool> {};

TEST_P(ReaderMemory, StaysWithinTheWindowWhateverTheFileSize) {
    const bool damaged = GetParam();
    const File file = writeFile(damaged ? "damaged" : "clean", damaged);
    ASSERT_GT(std::filesystem::file_size(file.path), uintmax_t(2 * kReaderBound));

    const int64_t before = allocHarness::totalLiveBytes();
    allocHarness::resetPeak();
    size_t packets = 0, damagedPlaces = 0;
    {
        tarnel::PacketReader reader(file.path);
        tarnel::Packet packet;
        while (reader.next(packet)) ++packets;
        damagedPlaces = reader.damage().size();
    }
    EXPECT_LE(allocHarness::totalPeakBytes() - before, kReaderBound);
    EXPECT_EQ(packets, file.packets);
    EXPECT_EQ(damagedPlaces, file.damagedPlaces);
    std::filesystem::remove(file.path);
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderMemory, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "damaged" : "clean"); });

}  // namespace
