// The index tarnelparse builds of a file: its I-VOPs and rate from the
// packet headers and the heads of their video, the rest left unread.
#include <gtest/gtest.h>

#include <fstream>

#include "element_runner.h"
#include "packet_index.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

struct LongFile {
    const char* stream;  // a fixture elementary stream, repeated
    int copies;
};

void PrintTo(const LongFile& file, std::ostream* os) { *os << file.stream; }

// The fixture `copies` times over, packed.
std::string packCopies(const LongFile& file) {
    const std::string video = tarnel_test::readFile(tarnel_test::fixture(std::string("video/") + file.stream + ".m4v"));
    const std::string copies = tarnel_test::scratchDir() + "/" + file.stream + "_copies.m4v";
    std::ofstream out(copies, std::ios::binary);
    for (int copy = 0; copy < file.copies; ++copy) out << video;
    out.close();
    const std::string packed = tarnel_test::scratchDir() + "/" + file.stream + "_copies.tpk";
    tarnel_test::ToolResult result = tarnel_test::runTool({"pack", "-q", "--video", copies, "-o", packed});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return packed;
}

class IndexOfALongFile : public testing::TestWithParam<LongFile> {};

// Past the first packets, whose video gives the rate of packed streams,
// the index reads a header and a few hundred bytes of video per packet;
// it still finds every I-VOP, and the rate the first packets show.
TEST_P(IndexOfALongFile, ReadsHeadersAndVideoHeadsAndFindsEveryIntraVop) {
    const std::string path = packCopies(GetParam());
    const Bytes file = [&] {
        const std::string bytes = tarnel_test::readFile(path);
        return Bytes(bytes.begin(), bytes.end());
    }();
    uint64_t bytesRead = 0;
    tarnel_gst::PacketIndex index;
    index.build([&](uint64_t offset, size_t size, std::vector<uint8_t>& bytes) {
        if (offset >= file.size()) return false;
        size = std::min<size_t>(size, file.size() - offset);
        bytes.assign(file.begin() + long(offset), file.begin() + long(offset + size));
        bytesRead += size;
        return true;
    }, file.size());

    std::vector<Bytes> packets = filePackets(path);
    ASSERT_GT(packets.size(), tarnel::kRateProbePackets);
    ASSERT_EQ(index.packets().size(), packets.size());
    std::vector<uint64_t> intraOffsets;
    uint64_t offset = 0, wholeReads = 0;
    std::optional<tarnel::m4v::VolHeader> vol;
    for (size_t i = 0; i < packets.size(); offset += packets[i].size(), ++i) {
        const tarnel::PacketHeader header = tarnel::parsePacketHeader(packets[i].data());
        auto scan = tarnel::m4v::scanPayload(packets[i].data() + header.videoOffset(), size_t(header.videoLength), vol);
        if (scan.vol) vol = scan.vol;
        for (const auto& vop : scan.vops)
            if (vop.type == tarnel::m4v::VopType::I) {
                intraOffsets.push_back(offset);
                break;
            }
        if (i < tarnel::kRateProbePackets) wholeReads += uint64_t(header.videoLength);
    }
    std::vector<uint64_t> indexed;
    for (const auto& intra : index.intras()) indexed.push_back(intra.offset);
    EXPECT_EQ(indexed, intraOffsets);
    const auto rate = [](const std::optional<tarnel::m4v::FrameRate>& rate) {
        return rate ? std::to_string(rate->num) + "/" + std::to_string(rate->den) : "variable";
    };
    EXPECT_EQ(rate(index.frameRate()), rate(tarnel::probeFrameRate(path)));
    constexpr uint64_t kHeadBound = 1024;
    EXPECT_LE(bytesRead, packets.size() * uint64_t(kPacketHeaderBytes) + wholeReads +
                             (packets.size() - tarnel::kRateProbePackets) * kHeadBound);
    EXPECT_LT(bytesRead * 2, file.size()) << "reads half the file or more";
}

INSTANTIATE_TEST_SUITE_P(Streams, IndexOfALongFile,
                         testing::Values(LongFile{"mpeg4_1280x720_nob", 60}, LongFile{"xvid_352x288", 30},
                                         LongFile{"mpeg4_352x288", 30}),
                         [](const auto& info) { return std::string(info.param.stream); });

}  // namespace
}  // namespace tarnel_gst_test
