// The stream layer on its own: packet headers, the packet reader, its
// recovery from damage, the picture rule and the parts info counts, without
// the library.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_tracker.h"
#include "stream/stream_info.h"
#include "support/packets.h"

namespace {

using tarnel::Packet;
using tarnel::PacketHeader;
using tarnel::PacketReader;

// The shared prefix keeps these temporary files apart from those of the other tests; callers add a
// name of their own.
std::string writeTemp(const std::string& name, const Bytes& bytes) { return writeTempFile("stream_test_" + name, bytes); }

// The values are chosen to show a field that is narrowed, swapped or read with the wrong sign:
// 70000 needs 17 bits, the tag has four different bytes with the top bit set, and the leading
// count is negative.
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
    // Parsing takes the fields as they stand, even a count of -2; whether they make sense together
    // is for packetLayoutProblem to say.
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
        // The payload size follows from the tag, so the packets differ in length: 32 + 110 = 142
        // bytes for tag 10, 32 + 120 = 152 for tag 20.
        Bytes packet = tarnel::videoOnlyPacket(Bytes(100 + tag, 0x55), tag);
        file.insert(file.end(), packet.begin(), packet.end());
    }
    Bytes third = tarnel::videoOnlyPacket(Bytes(50, 0x66), 30);
    // The third packet declares 82 bytes but only 72 are written. Its header is whole, so the
    // reader finds the loss only when it looks for the rest of the payload.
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
    // A cut packet must not look like a normal end of the stream, where next returns false.
    EXPECT_THROW(reader.next(packet), tarnel::DamagedStream);
}

// examineBytes on streams of packets P and P2 and bytes that can start no
// packet (junk, 0xFF: a declared length of -1). P's fields are such that no
// header starts at an offset a few bytes off its own.
Bytes bigPacket(uint32_t tag) {
    Bytes packet = tarnel::videoOnlyPacket(Bytes(70000, 0x55), tag);
    // The length field is the next one, at byte 4. A header read four bytes too early would take
    // this field for its length, get -1 and be refused.
    putLe32(packet, 0, 0xFFFFFFFF);  // plain layout
    return packet;
}
Bytes junk(size_t size) { return Bytes(size, 0xFF); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// One call of examineBytes: the bytes at the front of the buffer, the two flags that go with them
// and the step they must lead to.
struct SyncCase {
    const char* name;
    Bytes bytes;
    // In sync, a packet is taken on its own header. After damage it also needs a plausible header
    // behind it, or the end of the stream right after it.
    bool inSync;
    // At the end no more bytes will come, so a partial header or packet is skipped as damage
    // instead of waited for.
    bool atEnd;
    tarnel::SyncStep::Kind kind;
    // What this counts depends on the kind: the packet's size, the bytes to drop, or for NeedMore
    // the total wanted from the front. With 100 bytes of a packet there, it is the full 70032, not
    // the 69932 still to come.
    size_t stepBytes;
    const char* reason;  // part of the reason a Skip gives
};

// GoogleTest finds this overload through the argument's type and prints the name in place of the
// raw struct.
void PrintTo(const SyncCase& test, std::ostream* os) { *os << test.name; }

class ExamineBytes : public testing::TestWithParam<SyncCase> {};

TEST_P(ExamineBytes, DecidesWhatTheFrontBytesAre) {
    const SyncCase& test = GetParam();
    tarnel::SyncStep step = tarnel::examineBytes(test.bytes.data(), test.bytes.size(), test.inSync, test.atEnd);
    EXPECT_EQ(step.kind, test.kind);
    EXPECT_EQ(step.bytes, test.stepBytes);
    // Only a part of the reason has to match, so a case can leave out the wording around it.
    EXPECT_NE(step.reason.find(test.reason), std::string::npos) << step.reason;
}

using Kind = tarnel::SyncStep::Kind;
// Objects at namespace scope in one file are initialised from top to bottom, so P has to stand
// above the constants made from it.
const Bytes P = bigPacket(1), P2 = bigPacket(2);
// 32 header bytes + 70000 of payload = 70032, the figure written out in one of the expected
// reasons below.
const size_t kP = P.size();
// 20 bytes are less than a header, so the length is not known yet; 100 bytes hold the whole header
// and 68 bytes of payload.
const Bytes cutHeader(P.begin(), P.begin() + 20), cutPacket(P.begin(), P.begin() + 100);

// While more bytes may come, a skip leaves the last 31, which could be the start of a 32-byte
// header: 100 bytes of junk give a skip of 69, or of 100 at the end. A skip stops in front of a
// packet whose next header has not arrived, as that packet may still prove good. One followed by
// junk is dropped with the junk around it, so 10 + 70032 + 50 bytes go in one step.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExamineBytes,
    testing::Values(
        SyncCase{"nothing_yet", {}, true, false, Kind::NeedMore, 32, ""},
        SyncCase{"part_of_a_header", cutHeader, true, false, Kind::NeedMore, 32, ""},
        SyncCase{"part_of_a_header_at_the_end", cutHeader, true, true, Kind::Skip, 20,
                 "the stream ends inside a packet header (20 bytes)"},
        SyncCase{"part_of_a_packet", cutPacket, true, false, Kind::NeedMore, kP, ""},
        SyncCase{"part_of_a_packet_at_the_end", cutPacket, true, true, Kind::Skip, 100,
                 "the stream ends inside a packet that declares 70032 bytes, 100 are left"},
        SyncCase{"packet_in_sync", P, true, false, Kind::Packet, kP, ""},
        SyncCase{"after_damage_the_next_header_is_awaited", P, false, false, Kind::NeedMore, kP + 32, ""},
        SyncCase{"after_damage_a_plausible_next_header", cat({P, P2}), false, false, Kind::Packet, kP, ""},
        SyncCase{"after_damage_the_stream_ends_after_the_packet", P, false, true, Kind::Packet, kP, ""},
        SyncCase{"after_damage_junk_follows", cat({P, junk(40)}), false, false, Kind::Skip, kP + 40 - 31,
                 "no plausible header follows"},
        SyncCase{"after_damage_junk_follows_to_the_end", cat({P, junk(40)}), false, true, Kind::Skip, kP + 40, ""},
        SyncCase{"after_damage_too_few_bytes_follow_for_a_header", cat({P, junk(10)}), false, true, Kind::Skip,
                 kP + 10, ""},
        SyncCase{"junk_then_a_packet", cat({junk(10), P, P2}), true, false, Kind::Skip, 10,
                 "declared length -1 is outside 32..1048575"},
        SyncCase{"junk_then_a_packet_that_awaits_its_next_header", cat({junk(10), P}), true, false, Kind::Skip, 10,
                 ""},
        SyncCase{"junk_then_a_header_followed_by_junk_then_a_packet", cat({junk(10), P, junk(50), P, P2}), true,
                 false, Kind::Skip, 10 + kP + 50, ""},
        SyncCase{"junk_only", junk(100), true, false, Kind::Skip, 100 - 31, ""},
        SyncCase{"junk_only_to_the_end", junk(100), true, true, Kind::Skip, 100, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample packet stream damaged in a temporary file: what the reader must
// give in recovery mode, and where strict mode stops.
struct Damaged {
    Bytes stream;
    // What recovery mode must return, in order, which leaves out the packets the damage destroys.
    std::vector<Bytes> packets;
    // Offsets count from the start of the damaged stream, and nextPacketIndex counts the packets
    // returned, not their places in the clean sample.
    std::vector<tarnel::DamagedRange> damage;  // reason: a part of it
    // When set, strict mode returns the damaged packet along with the others and then reaches a
    // normal end.
    bool strictReadsAll = false;                // the damage is framed well
};

// The standard fixes the sequence mt19937 gives for a seed, so a case has the same bytes on each
// run and platform.
Bytes noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    return bytes;
}

// Takes packets from `from` up to but not including `to`.
Bytes joined(const std::vector<Bytes>& packets, size_t from, size_t to) {
    Bytes bytes;
    for (size_t i = from; i < to; ++i) bytes.insert(bytes.end(), packets[i].begin(), packets[i].end());
    return bytes;
}

// An index equal to the number of packets is allowed and gives the length of the whole stream.
uint64_t offsetOf(const std::vector<Bytes>& packets, size_t index) { return joined(packets, 0, index).size(); }

// The vector is taken by value, so the caller's clean packets stay whole; `to` is not included in
// the cut.
std::vector<Bytes> without(std::vector<Bytes> packets, size_t from, size_t to) {
    packets.erase(packets.begin() + long(from), packets.begin() + long(to));
    return packets;
}

// The clean packets with `garbage` put in front of packet `at`.
Damaged inserted(const std::vector<Bytes>& clean, size_t at, const Bytes& garbage, const char* reason) {
    // No packet is lost here, so the one after the garbage keeps its index `at` and only its
    // offset moves. This holds only for garbage in which the reader accepts no packet.
    Bytes stream = cat({joined(clean, 0, at), garbage, joined(clean, at, clean.size())});
    return {stream, clean, {{offsetOf(clean, at), garbage.size(), at, reason}}};
}

struct DamageCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. They get the clean
    // packets when the test runs, so the table needs no file to be read while it is built.
    Damaged (*make)(const std::vector<Bytes>& clean);
};

void PrintTo(const DamageCase& test, std::ostream* os) { *os << test.name; }

const DamageCase kDamageCases[] = {
    {"noise_300k_inserted", [](const std::vector<Bytes>& clean) {
         return inserted(clean, clean.size() / 2, noise(300000, 1), "declared length");
     }},
    {"zeros_inserted", [](const std::vector<Bytes>& clean) {
         return inserted(clean, 10, Bytes(3000, 0), "declared length 0 is outside 32..1048575");
     }},
    {"noise_overwrites_packets", [](const std::vector<Bytes>& clean) {
         // From inside packet 30's length field to inside packet 60's: both
         // headers are lost, and so are the packets they frame.
         Bytes stream = joined(clean, 0, clean.size());
         // The length field is bytes 4 to 7 of a header, so the noise starts in the middle of one
         // length and stops in the middle of the other.
         const size_t from = offsetOf(clean, 30) + 6, to = offsetOf(clean, 60) + 6;
         Bytes garbage = noise(to - from, 2);
         std::copy(garbage.begin(), garbage.end(), stream.begin() + long(from));
         // The 31 packets from 30 to 60 go, and the range starts at packet 30's first byte, not at
         // the first noise byte, as the packet is refused from its header on. The old packet 61
         // comes out with index 30.
         return Damaged{stream, without(clean, 30, 61),
                        {{offsetOf(clean, 30), offsetOf(clean, 61) - offsetOf(clean, 30), 30, ""}}};
     }},
    {"fake_header_in_noise", [](const std::vector<Bytes>& clean) {
         // A plausible header whose packet ends in more noise.
         Bytes garbage = noise(5000, 3);
         Bytes fake = tarnel::videoOnlyPacket(Bytes(600, 0), 0);
         std::copy(fake.begin(), fake.begin() + kPacketHeaderBytes, garbage.begin() + 1000);
         // The fake header at 1000 declares 632 bytes, so the next header would start at 1632 with
         // its length at 1636. Setting that to -1 makes sure the fake is refused and the 5000
         // bytes are reported as one range.
         putLe32(garbage, 1000 + fake.size() + 4, 0xFFFFFFFF);
         return inserted(clean, 40, garbage, "declared length");
     }},
    {"starts_inside_a_packet", [](const std::vector<Bytes>& clean) {
         // Cut from a longer stream: the first whole packet is the old packet 4.
         Bytes stream = joined(clean, 3, clean.size());
         // Packet 3 must be longer than 100 bytes, since what is left of it, its size less 100, is
         // the damaged range. Offsets and indexes count from the new start of the stream.
         stream.erase(stream.begin(), stream.begin() + 100);
         return Damaged{stream, without(clean, 0, 4), {{0, clean[3].size() - 100, 0, "declared length"}}};
     }},
    {"last_packet_cut_short", [](const std::vector<Bytes>& clean) {
         // `kept` is the number of bytes taken off the end. Of a last packet of 101 bytes, 50 go
         // and 51 stay, and those 51 are the damaged range.
         const size_t last = clean.size() - 1, kept = clean[last].size() / 2;
         Bytes stream = joined(clean, 0, clean.size());
         stream.resize(stream.size() - kept);
         return Damaged{stream, without(clean, last, last + 1),
                        {{offsetOf(clean, last), clean[last].size() - kept, last,
                          "the stream ends inside a packet that declares"}}};
     }},
    {"header_cut_at_the_end", [](const std::vector<Bytes>& clean) {
         // No packet follows this damage, so its nextPacketIndex is the number of packets, one
         // past the last index.
         Bytes stream = cat({joined(clean, 0, clean.size()), Bytes(clean[0].begin(), clean[0].begin() + 20)});
         return Damaged{stream, clean,
                        {{stream.size() - 20, 20, clean.size(), "the stream ends inside a packet header (20 bytes)"}}};
     }},
    {"chunks_and_video_past_the_length", [](const std::vector<Bytes>& clean) {
         std::vector<Bytes> packets = clean;
         // The packet's own length stays right, so the reader knows where packet 6 starts and
         // loses only this one.
         putLe32(packets[5], 20, 1 << 20);  // videoLength far beyond the packet
         Damaged damaged{joined(packets, 0, packets.size()), without(clean, 5, 6),
                         {{offsetOf(clean, 5), clean[5].size(), 5, "chunks and video need"}}};
         damaged.strictReadsAll = true;
         return damaged;
     }},
    {"two_damaged_places", [](const std::vector<Bytes>& clean) {
         // The second range lies 777 bytes further on than in the clean stream because of the
         // first, but its packet index is still 80, as no packet was lost.
         Bytes garbage = noise(777, 4);
         Bytes stream = cat({joined(clean, 0, 20), garbage, joined(clean, 20, 80), garbage,
                             joined(clean, 80, clean.size())});
         return Damaged{stream, clean,
                        {{offsetOf(clean, 20), 777, 20, "declared length"},
                         {offsetOf(clean, 80) + 777, 777, 80, "declared length"}}};
     }},
};

std::vector<Bytes> samplePackets() {
    // Strict mode makes a damaged sample throw here instead of giving the tests a shorter list.
    PacketReader reader(std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_mulaw.tpk", tarnel::ReadMode::Strict);
    std::vector<Bytes> packets;
    // The bytes include the header, so joining the packets gives the sample file again.
    for (Packet packet; reader.next(packet);) packets.push_back(packet.bytes);
    return packets;
}

class Recovery : public testing::TestWithParam<DamageCase> {};

// Every packet outside the damage comes out unchanged, and the packets and
// the damaged ranges together cover the file, in order; the skipped bytes
// handed over with the packets are the file, byte for byte.
TEST_P(Recovery, GivesEveryPacketOutsideTheDamageAndNamesTheDamage) {
    const std::vector<Bytes> clean = samplePackets();
    // The cases index packets by fixed numbers, up to 80, which a shorter sample would not have.
    ASSERT_GE(clean.size(), 100u);
    const Damaged damaged = GetParam().make(clean);
    // The case name in the file name keeps the cases from overwriting each other's streams. The
    // reader is left in its default mode, which recovers.
    PacketReader reader(writeTemp(std::string("recover_") + GetParam().name, damaged.stream));
    std::vector<tarnel::DamagedRange> reported;
    std::vector<Bytes> packets;
    reader.onDamage = [&](const tarnel::DamagedRange& range) {
        // A packet is added to the list only after next returns it, so at this moment the size of
        // the list is the index of the packet to come.
        EXPECT_EQ(range.nextPacketIndex, packets.size()) << "reported before the packet after it";
        reported.push_back(range);
    };
    Bytes passedOn;
    reader.onSkipped = [&](const uint8_t* bytes, size_t size) { passedOn.insert(passedOn.end(), bytes, bytes + size); };
    // Counts the bytes accounted for so far, packets and damage together, while `ranges` marks how
    // many damaged ranges are already in it.
    uint64_t covered = 0;
    size_t ranges = 0;
    for (Packet packet; reader.next(packet);) {
        // New ranges must be added before the offset is checked, as they lie in front of this
        // packet. With 3000 zeros before packet 10, `covered` grows by 3000 here and then equals
        // that packet's offset.
        for (; ranges < reader.damage().size(); ++ranges) covered += reader.damage()[ranges].length;
        EXPECT_EQ(packet.index, packets.size());
        EXPECT_EQ(packet.offset, covered);
        EXPECT_EQ(passedOn.size(), packet.offset) << "the damage before packet " << packet.index;
        covered += packet.bytes.size();
        packets.push_back(packet.bytes);
        passedOn.insert(passedOn.end(), packet.bytes.begin(), packet.bytes.end());
    }
    // Damage at the end of the file has no packet after it, so the loop above never adds it.
    for (; ranges < reader.damage().size(); ++ranges) covered += reader.damage()[ranges].length;
    EXPECT_EQ(covered, damaged.stream.size());
    EXPECT_EQ(reader.position(), damaged.stream.size());
    EXPECT_TRUE(passedOn == damaged.stream);

    // The sizes are asserted first because the loops below index both lists.
    ASSERT_EQ(packets.size(), damaged.packets.size());
    for (size_t i = 0; i < packets.size(); ++i) ASSERT_TRUE(packets[i] == damaged.packets[i]) << "packet " << i;
    ASSERT_EQ(reader.damage().size(), damaged.damage.size());
    ASSERT_EQ(reported.size(), damaged.damage.size());
    for (size_t i = 0; i < damaged.damage.size(); ++i) {
        const tarnel::DamagedRange& got = reader.damage()[i];
        const tarnel::DamagedRange& expected = damaged.damage[i];
        EXPECT_EQ(got.offset, expected.offset) << "range " << i;
        EXPECT_EQ(got.length, expected.length) << "range " << i;
        EXPECT_EQ(got.nextPacketIndex, expected.nextPacketIndex) << "range " << i;
        EXPECT_NE(got.reason.find(expected.reason), std::string::npos) << got.reason;
        EXPECT_EQ(reported[i].offset, got.offset);
        EXPECT_EQ(reported[i].length, got.length);
    }
}

// Strict mode gives the packets before the first damage, then names it.
TEST_P(Recovery, StrictModeStopsAtTheFirstDamage) {
    const std::vector<Bytes> clean = samplePackets();
    const Damaged damaged = GetParam().make(clean);
    PacketReader reader(writeTemp(std::string("strict_") + GetParam().name, damaged.stream), tarnel::ReadMode::Strict);
    const tarnel::DamagedRange& first = damaged.damage.front();
    // With nothing lost before the first damage, its nextPacketIndex is also the number of packets
    // strict mode can give.
    const size_t before = damaged.strictReadsAll ? clean.size() : first.nextPacketIndex;
    Packet packet;
    for (size_t i = 0; i < before; ++i) {
        ASSERT_TRUE(reader.next(packet));
        ASSERT_TRUE(packet.bytes == damaged.packets[i] || damaged.strictReadsAll) << "packet " << i;
    }
    if (damaged.strictReadsAll) {
        EXPECT_FALSE(reader.next(packet));
        return;
    }
    try {
        reader.next(packet);
        FAIL() << "no DamagedStream";
    } catch (const tarnel::DamagedStream& error) {
        std::string where = "packet " + std::to_string(before) + " at offset " + std::to_string(first.offset) + ": ";
        EXPECT_NE(std::string(error.what()).find(where), std::string::npos) << error.what();
    }
    // Strict mode stays at the first damaged byte and reports through the exception alone; nothing
    // is skipped or recorded.
    EXPECT_EQ(reader.position(), first.offset);
    EXPECT_TRUE(reader.damage().empty());
}

// Each case runs through both Recovery tests. Its name becomes part of the test name, so it must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damages, Recovery, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Following each fixture's coded pictures one packet at a time, the picture
// rule gives exactly the pictures a bit-exact decoder gives.
class PictureRuleTest : public testing::TestWithParam<const char*> {};

TEST_P(PictureRuleTest, CountsEveryPictureOfTheFixture) {
    std::string stream = GetParam();
    tarnel::PictureTracker tracker;
    size_t pictures = 0;
    // The tracker carries state from one picture to the next, so they must go in coded order; each
    // yes adds 1.
    for (const Bytes& coded : readPictures(stream)) pictures += tracker.yieldsPicture(coded.data(), coded.size());
    // A picture may still be held back when the stream ends. The flush payload goes through the
    // same rule, and without it the count could fall short.
    if (auto flush = tracker.flushVideo()) pictures += tracker.yieldsPicture(flush->data(), flush->size());
    EXPECT_EQ(pictures, readFrameMd5s("video/" + stream + ".framemd5").size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PictureRuleTest,
                         testing::Values("mpeg4_352x288", "mpeg4_352x288_nob", "xvid_352x288", "xvid_352x288_nob",
                                         "xvid_1280x720", "mpeg4_1280x720_nob"));

// Found by tool_input_fuzzer: after damage a B-picture came out timed
// before the part's first picture, and `tarnel info` said "2 pictures,
// -0.040 s".
TEST(PicturePartTest, SpansItsPicturesWhateverOrderTheyComeIn) {
    // Each order covers 0 to 80 ms, so the span is 0.08 s from the earliest to the latest picture.
    // Taking last minus first as they arrive would give -0.04 s for 80, 0, 40.
    const std::vector<std::vector<int64_t>> orders = {{0, 40, 80}, {40, 0, 80}, {80, 0, 40}, {40, 80, 0}};
    for (const auto& order : orders) {
        tarnel::PicturePart part;
        for (int64_t ms : order) part.addPicture({ms, 1000}, false);
        EXPECT_DOUBLE_EQ(part.duration(), 0.08) << order[0] << " " << order[1] << " " << order[2];
    }
}

// The headers a container's codec data takes: up to the first VOP after
// the VOL, also in a joined stream's payload that holds a VOP ahead of its
// VOL (tarneldemux gave an empty codec_data there, found by
// gst_elements_fuzzer).
TEST(ConfigHeadersTest, AreTheVolsHeadersWhereverThePayloadHoldsThem) {
    const std::vector<Bytes> pictures = readPictures("mpeg4_352x288");
    const Bytes& first = pictures.at(0);  // the stream's headers and its first VOP
    const Bytes& vop = pictures.at(1);
    // No VOL is known before this scan. The one it finds is handed to the later scans, as a
    // payload with a lone VOP brings none of its own.
    const tarnel::m4v::PayloadScan start = tarnel::m4v::scanPayload(first.data(), first.size(), std::nullopt);
    ASSERT_TRUE(start.vol && !start.vops.empty());
    // The headers start at byte 0, so the offset of the first VOP is also their length.
    const size_t headerBytes = start.vops.front().offset;
    ASSERT_GT(headerBytes, 0u);
    // The payload becomes VOP, headers, VOP, so the headers no longer start at 0 but at
    // vop.size().
    Bytes joined = vop;
    joined.insert(joined.end(), first.begin(), first.end());
    struct Case {
        const char* payload;
        Bytes bytes;
        tarnel::m4v::Unit headers;
    };
    // The ranges leave out their end, and {0, 0} stands for no headers at all.
    const Case cases[] = {
        {"headers, VOP", first, {0, headerBytes}},
        {"headers alone", Bytes(first.begin(), first.begin() + ptrdiff_t(headerBytes)), {0, headerBytes}},
        {"VOP, headers, VOP", joined, {vop.size(), vop.size() + headerBytes}},
        {"VOP alone", vop, {0, 0}},
    };
    for (const Case& c : cases) {
        const tarnel::m4v::PayloadScan scan = tarnel::m4v::scanPayload(c.bytes.data(), c.bytes.size(), start.vol);
        // The payload's size is needed for headers with no VOP after them, which end where the
        // payload does.
        const tarnel::m4v::Unit headers = tarnel::m4v::configHeaders(scan, c.bytes.size());
        EXPECT_EQ(headers.begin, c.headers.begin) << c.payload;
        EXPECT_EQ(headers.end, c.headers.end) << c.payload;
    }
}

}  // namespace
