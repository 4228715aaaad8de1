// tarnelparse: byte streams in pieces of any size to whole packets.
#include <gtest/gtest.h>

#include <random>

#include "element_runner.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The sizes are used in turn by parseBytes.
struct Delivery {
    const char* name;
    std::vector<size_t> pieces;
};

// GoogleTest finds this by the parameter's type and prints the name where it would otherwise dump
// the struct's bytes.
void PrintTo(const Delivery& delivery, std::ostream* os) { *os << delivery.name; }

class ParsePieces : public testing::TestWithParam<std::tuple<const char*, Delivery>> {};

// The file's packets are joined, cut at other places and must come out byte for byte the same,
// with nothing skipped.
TEST_P(ParsePieces, GivesTheFilesPackets) {
    const auto& [codec, delivery] = GetParam();
    std::vector<Bytes> packets = filePackets(sample(codec));
    Parsed parsed = parseBytes(joined(packets), delivery.pieces);
    EXPECT_EQ(parsed.packets, packets);
    // The message is evaluated only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(parsed.messages.warnings.empty()) << parsed.messages.warnings.front();
    EXPECT_TRUE(parsed.messages.errors.empty());
    EXPECT_EQ(parsed.skippedBytes, 0u);
}

// Three codecs with three deliveries make nine tests, named like mulaw_odd_pieces. The size 1 <<
// 30 is clipped to the stream's length, so a smaller sample goes in as a single piece.
INSTANTIATE_TEST_SUITE_P(
    Samples, ParsePieces,
    testing::Combine(testing::Values("mulaw", "g721", "mp2"),
                     testing::Values(Delivery{"odd_pieces", {1, 7, 31, 33, 4093, 2, 65537}},
                                     Delivery{"header_sized", {32}}, Delivery{"whole", {1u << 30}})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Compares the last caps as text, so the order of the fields counts as well. The 1280x720 file is
// packed from video alone, and its caps must have no audio-codec field.
TEST(Parse, CapsCarryTheVolSizeAndTheAudioCodec) {
    struct Case {
        std::string file;
        std::string caps;
    };
    std::string video720 = tarnel_test::scratchDir() + "/720.tpk";
    ASSERT_EQ(tarnel_test::runTool({"pack", "-q", "--video", tarnel_test::fixture("video/xvid_1280x720.m4v"), "-o",
                                    video720})
                  .exitCode,
              0);
    for (const Case& test :
         {Case{sample("mulaw"), "application/x-tarnel-packet, width=(int)352, height=(int)288, audio-codec=(string)mulaw"},
          Case{sample("g721"), "application/x-tarnel-packet, width=(int)352, height=(int)288, audio-codec=(string)g721"},
          Case{sample("mp2"), "application/x-tarnel-packet, width=(int)352, height=(int)288, audio-codec=(string)mp2"},
          Case{video720, "application/x-tarnel-packet, width=(int)1280, height=(int)720"}}) {
        Parsed parsed = parseBytes(joined(filePackets(test.file)), {4096});
        ASSERT_FALSE(parsed.caps.empty()) << test.file;
        EXPECT_EQ(parsed.caps.back(), test.caps);
    }
}

// A damaged stream: what goes in and which of the file's packets must come out.
struct Damage {
    const char* name;
    // Fills stream with the damaged bytes and expected with the packets that must survive; it may
    // alter packets on the way.
    void (*apply)(std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected);
    int resumesAt;  // the expected packet marked DISCONT after the damage; -1: none follows
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes noise(size_t size) {
    std::mt19937 random(12);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

// Puts the garbage ahead of the packet with this index; 0 puts it before the whole stream. The
// index must not exceed the number of packets.
void insertAt(size_t packet, const Bytes& garbage, std::vector<Bytes>& packets, Bytes& stream) {
    Bytes before = joined({packets.begin(), packets.begin() + long(packet)});
    stream = before;
    stream.insert(stream.end(), garbage.begin(), garbage.end());
    Bytes after = joined({packets.begin() + long(packet), packets.end()});
    stream.insert(stream.end(), after.begin(), after.end());
}

// Bytes put between packets cost no packet, so expected is the whole file. A spoiled header costs
// its own packet, and a cut end costs the packet it cuts.
const Damage kDamages[] = {
    {"noise_ahead",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         insertAt(0, noise(5000), packets, stream);
         expected = packets;
     },
     0},
    {"noise_between",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         insertAt(40, noise(777), packets, stream);
         expected = packets;
     },
     40},
    {"zeros_between",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         insertAt(10, Bytes(3000, 0), packets, stream);
         expected = packets;
     },
     10},
    {"length_out_of_range",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         // The copy is made before the header is changed. With packet 20 erased, the file's packet
         // 21 stands at index 20 of expected, which is why resumesAt is 20.
         expected = packets;
         expected.erase(expected.begin() + 20);
         packets[20][7] = 0x7F;  // declared length above 1048575
         stream = joined(packets);
     },
     20},
    {"layout_past_length",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         expected = packets;
         expected.erase(expected.begin() + 5);
         packets[5][22] = 0x10;  // videoLength far beyond the packet
         stream = joined(packets);
     },
     5},
    {"truncated_end",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         expected = {packets.begin(), packets.end() - 1};
         stream = joined(packets);
         // Half of the last packet, rounded down, is cut off: one of 101 bytes would leave 51, all
         // to be counted as skipped.
         stream.resize(stream.size() - packets.back().size() / 2);
     },
     -1},
    {"header_cut_at_end",
     [](std::vector<Bytes>& packets, Bytes& stream, std::vector<Bytes>& expected) {
         expected = packets;
         stream = joined(packets);
         // Adds the first 20 bytes of a packet again. They must be skipped with a warning though
         // no whole packet was lost.
         stream.insert(stream.end(), packets.front().begin(), packets.front().begin() + 20);
     },
     -1},
};

class ParseDamage : public testing::TestWithParam<Damage> {};

// A warning, not an error; the packets after the damage still come out, and
// every byte that is not one of them is counted as skipped.
TEST_P(ParseDamage, SkipsToTheNextPlausibleHeaderWithAWarning) {
    // The sample needs more than 40 packets, since one row puts noise ahead of packet 40 and
    // expects the mark there.
    std::vector<Bytes> packets = filePackets(sample("mulaw"));
    Bytes stream;
    std::vector<Bytes> expected;
    GetParam().apply(packets, stream, expected);
    // The uneven sizes, one of only 3 bytes, let headers and garbage be split between pushes.
    Parsed parsed = parseBytes(stream, {1000, 3, 4096});
    ASSERT_EQ(parsed.packets.size(), expected.size());
    // Comparing inside ASSERT_TRUE keeps packet bytes out of the failure text, which names the
    // packet's index instead.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(parsed.packets[i] == expected[i]) << "packet " << i;
    EXPECT_EQ(parsed.messages.warnings.size(), 1u);
    // The first packet after damage is marked DISCONT (as the stream's first is).
    std::vector<size_t> marked;
    // Index 0 is left out because the stream's first packet is marked even without damage; damage
    // ahead of it is checked on its own below.
    for (size_t i = 1; i < parsed.disconts.size(); ++i)
        if (parsed.disconts[i]) marked.push_back(i);
    std::vector<size_t> expectedMarks;
    if (GetParam().resumesAt > 0) expectedMarks.push_back(size_t(GetParam().resumesAt));
    EXPECT_EQ(marked, expectedMarks);
    if (GetParam().resumesAt == 0) {
        EXPECT_TRUE(parsed.disconts[0]);
    }
    EXPECT_TRUE(parsed.messages.errors.empty());
    // With 777 bytes of noise put in, the count must be 777; with packet 20 spoiled, it must be
    // that packet's full size.
    EXPECT_EQ(parsed.skippedBytes, stream.size() - joined(expected).size());
}

INSTANTIATE_TEST_SUITE_P(Damages, ParseDamage, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnel_gst_test
