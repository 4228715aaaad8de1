// Millisecond packet tags against the picture and audio clocks: clean
// streams give no jump; packets lost, tags set back and a joined file give
// one each, after which both clocks follow the tags again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "stream/tag_clock.h"
#include "support/packets.h"

namespace {

using tarnel::Packet;
using tarnel::StreamTime;
using tarnel::TagClock;
using tarnel::TagJump;

// A packet with the tag it is meant to carry, counted on past 2^32 ms.
struct TaggedPacket {
    Packet packet;
    int64_t tagMs;
};
using Stream = std::vector<TaggedPacket>;

Stream readStream(const std::string& path) {
    tarnel::PacketReader reader(path);
    Stream stream;
    for (Packet packet; reader.next(packet);) stream.push_back({packet, int64_t(packet.header.tag)});
    return stream;
}

// The bundled sample with millisecond tags, as `tarnel pack --tag ms` writes
// them: 25 pictures a second, G.721 audio in chunks of 40 ms.
const Stream& taggedSample() {
    static const Stream sample = readStream(std::string(TARNEL_SAMPLE_DIR) + "/sample_352x288_g721.tpk");
    return sample;
}

// A fixture's coded pictures, one a packet, tagged as pack tags them at a
// constant rate: each with the time of the next picture to be shown.
Stream videoOnlyStream(const std::string& fixture, int64_t rateNum, int64_t rateDen) {
    Stream stream;
    tarnel::PictureTracker tracker;
    int64_t shown = 0;
    for (const Bytes& coded : readPictures(fixture)) {
        int64_t tagMs = (shown * 1000 * rateDen + rateNum / 2) / rateNum;
        Packet packet;
        packet.bytes = tarnel::videoOnlyPacket(coded, uint32_t(tagMs));
        packet.header = tarnel::parsePacketHeader(packet.bytes.data());
        stream.push_back({packet, tagMs});
        shown += tracker.yieldsPicture(coded.data(), coded.size());
    }
    return stream;
}

struct ClockReadings {
    std::vector<TagJump> jumps;
    // Per packet, how far each clock it reads is from its tag, in ms.
    std::vector<std::optional<int64_t>> pictureOffMs;
    std::vector<std::optional<int64_t>> audioOffMs;
};

// Follows a stream as a host would: the picture rule gives each packet's
// picture, the audio clock counts the samples its chunks decode to.
// `beforePacket` lets a case act on the clock first (a host that knows of
// damage).
ClockReadings follow(const Stream& stream, const std::function<void(size_t, TagClock&)>& beforePacket = {}) {
    TagClock clock;
    tarnel::PictureTracker tracker;
    int64_t samples = 0;
    ClockReadings run;
    for (size_t i = 0; i < stream.size(); ++i) {
        const Packet& packet = stream[i].packet;
        const tarnel::PacketHeader& header = packet.header;
        std::optional<StreamTime> picture;
        if (tracker.yieldsPicture(packet.video(), size_t(header.videoLength))) picture = tracker.pictureTime();
        const int chunks = header.leadingChunks + header.trailingChunks;
        const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(header.audioCodec);
        std::optional<StreamTime> audio;
        if (chunks > 0 && codec) audio = StreamTime{samples, codec->sampleRate};

        if (beforePacket) beforePacket(i, clock);
        if (auto jump = clock.follow(i, header.tag, picture, audio)) run.jumps.push_back(*jump);
        const int64_t tagTimeMs = stream[i].tagMs - stream[0].tagMs;
        run.pictureOffMs.push_back(picture ? std::optional(clock.pictureTime(*picture).rescaled(1000) - tagTimeMs)
                                           : std::nullopt);
        run.audioOffMs.push_back(audio ? std::optional(clock.audioTime(*audio).rescaled(1000) - tagTimeMs)
                                       : std::nullopt);
        if (audio) samples += chunks * tarnel::samplesInChunk(*codec, header.chunkAudioBytes());
    }
    EXPECT_EQ(run.jumps.size(), clock.jumps().size());
    return run;
}

Stream withTags(Stream stream, size_t from, int64_t shiftMs) {
    for (size_t i = from; i < stream.size(); ++i) {
        stream[i].tagMs += shiftMs;
        stream[i].packet.header.tag = uint32_t(stream[i].tagMs);
    }
    return stream;
}

Stream without(const Stream& stream, size_t begin, size_t end) {
    Stream cut(stream.begin(), stream.begin() + begin);
    cut.insert(cut.end(), stream.begin() + end, stream.end());
    return cut;
}

Stream joined(const Stream& first, const Stream& second) {
    Stream both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

// Pictures exactly on their tags (to the ms the tags round to); audio within
// two chunks, as pack places it: each chunk in the packet of the picture
// interval it starts in.
void expectInSync(const ClockReadings& run, size_t from, const std::string& name) {
    for (size_t i = from; i < run.pictureOffMs.size(); ++i) {
        if (run.pictureOffMs[i]) {
            EXPECT_LE(std::llabs(*run.pictureOffMs[i]), 1) << name << ", picture of packet " << i;
        }
        if (run.audioOffMs[i]) {
            EXPECT_LE(std::llabs(*run.audioOffMs[i]), 80) << name << ", audio of packet " << i;
        }
    }
}

TEST(TagClockTest, CleanStreamsGiveNoJump) {
    struct Case {
        const char* name;
        Stream stream;
    };
    const Case cases[] = {
        {"the bundled sample", taggedSample()},
        {"tags past the 32-bit wrap", withTags(taggedSample(), 0, (int64_t(1) << 32) - 2000)},
        {"30000/1001 with B-pictures", videoOnlyStream("mpeg4_176x144_30000_1001", 30000, 1001)},
        {"B-pictures, not-coded VOPs", videoOnlyStream("xvid_352x288", 25, 1)},
    };
    for (const Case& c : cases) {
        ClockReadings run = follow(c.stream);
        EXPECT_TRUE(run.jumps.empty()) << c.name << ": first at packet " << run.jumps[0].packetIndex;
        expectInSync(run, 0, c.name);
    }
}

TEST(TagClockTest, AJumpIsReportedOnceAndBothClocksResumeFromTheTagAfterIt) {
    const Stream& sample = taggedSample();
    const size_t n = sample.size();
    ASSERT_GT(n, 90u);
    struct Case {
        const char* name;
        Stream stream;
        size_t packetIndex;      // where the jump is
        int64_t tagMs;           // the tag there
        int64_t expectedFromMs;  // what the clocks expect there, within 80 ms
        int64_t expectedToMs;
    };
    const Case cases[] = {
        {"30 packets lost", without(sample, 30, 60), 30, sample[60].tagMs, 0, sample[60].tagMs - 1000},
        {"tags set back by 3 s", withTags(sample, 50, -3000), 50, sample[50].tagMs - 3000, sample[50].tagMs,
         sample[50].tagMs},
        {"tags set forward by 1 s", withTags(sample, 50, 1000), 50, sample[50].tagMs + 1000, sample[50].tagMs,
         sample[50].tagMs},
        {"two files joined", joined(sample, sample), n, 0, sample[n - 1].tagMs, sample[n - 1].tagMs + 80},
    };
    for (const Case& c : cases) {
        ClockReadings run = follow(c.stream);
        ASSERT_EQ(run.jumps.size(), 1u) << c.name;
        EXPECT_EQ(run.jumps[0].packetIndex, c.packetIndex) << c.name;
        EXPECT_EQ(run.jumps[0].tagMs, c.tagMs) << c.name;
        EXPECT_GE(run.jumps[0].expectedMs, c.expectedFromMs - 80) << c.name;
        EXPECT_LE(run.jumps[0].expectedMs, c.expectedToMs + 80) << c.name;
        expectInSync(run, c.packetIndex, c.name);
    }
}

TEST(TagClockTest, AHostThatKnowsOfDamageResumesWithoutAJump) {
    const Stream stream = without(taggedSample(), 30, 60);
    ClockReadings run = follow(stream, [](size_t index, TagClock& clock) {
        if (index == 30) clock.resumeAtNextTags();
    });
    EXPECT_TRUE(run.jumps.empty());
    expectInSync(run, 0, "resumed at packet 30");
}

TEST(TagClockTest, ASmallDriftStaysWithinTheThreshold) {
    for (int64_t driftMs : {tarnel::kTagJumpThresholdMs - 80, tarnel::kTagJumpThresholdMs + 80}) {
        ClockReadings run = follow(withTags(taggedSample(), 40, driftMs));
        EXPECT_EQ(run.jumps.size(), driftMs > tarnel::kTagJumpThresholdMs ? 1u : 0u) << driftMs << " ms";
    }
}

}  // namespace
