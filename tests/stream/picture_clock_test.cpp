// Picture times from the VOPs' own times, against ffmpeg's decode of the
// committed fixtures, and the picture rate they show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_timeline.h"
#include "stream/picture_tracker.h"
#include "support/packets.h"

namespace {

using tarnel::PictureTracker;
using tarnel::StreamTime;
using tarnel::m4v::FrameRate;
using tarnel::m4v::Vop;
using tarnel::m4v::VopType;

// Prints the fraction unreduced, so {1001, 30000} reads "1001/30000 s". Two times that compare
// equal can therefore print differently, and this text is for failure messages, not for comparing
// times.
std::string text(const StreamTime& time) {
    return std::to_string(time.ticks) + "/" + std::to_string(time.resolution) + " s";
}

// An absent rate becomes "none", so the rate tests compare optional rates as strings and a failure
// shows both readably. The comparison is then literal: 50/2 would not match an expected 25/1, so
// the code under test has to give reduced fractions.
std::string text(const std::optional<FrameRate>& rate) {
    return rate ? std::to_string(rate->num) + "/" + std::to_string(rate->den) : "none";
}

// ffmpeg's time of every picture it decodes, in output order: the pts
// column of the framemd5 file in its "#tb" time base.
std::vector<StreamTime> ffmpegPictureTimes(const std::string& stream) {
    std::ifstream in(fixturePath("video/" + stream + ".framemd5"));
    if (!in) throw std::runtime_error("missing fixture " + stream);
    // Both stay zero until the "#tb" line is read, so that line must come before the first picture
    // row.
    long long tbNum = 0, tbDen = 0;
    std::vector<StreamTime> times;
    for (std::string line; std::getline(in, line);) {
        // Must run before the check for '#', which would otherwise skip the time base along with
        // the other header lines.
        if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &tbNum, &tbDen) == 2) continue;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        // The third column is the pts; the first two are read only to get past them. The padding
        // after each comma stays in the string, and std::stoll skips it.
        std::string stream, dts, pts;
        std::getline(fields, stream, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, pts, ',');
        // Scaling by the numerator leaves a plain tick count: pts 3 in a time base of 1/25 becomes
        // 3 ticks at 25 a second, and pts 3 in 1001/30000 becomes 3003 ticks at 30000.
        times.push_back({std::stoll(pts) * tbNum, int32_t(tbDen)});
    }
    return times;
}

// The two lists can differ in length: durations has one entry for each picture that came out with
// a packet, while times also has the picture still held at the end, if there is one.
struct FollowedStream {
    std::vector<StreamTime> times;  // of every picture, in display order
    std::vector<std::optional<StreamTime>> durations;
    std::optional<tarnel::m4v::VolHeader> vol;
};

// Follows coded pictures one packet at a time, then the held picture.
FollowedStream follow(const std::vector<Bytes>& pictures) {
    PictureTracker tracker;
    FollowedStream followed;
    for (const Bytes& coded : pictures) {
        // A packet that brings no picture out adds nothing to either list. The time and duration
        // are read straight after a true result, as the tracker moves on with the next packet.
        if (!tracker.yieldsPicture(coded.data(), coded.size())) continue;
        followed.times.push_back(*tracker.pictureTime());
        followed.durations.push_back(tracker.pictureDuration());
    }
    // With B-pictures the last reference is still waiting for its turn when the packets end, so
    // without this line the list would be one picture short of ffmpeg's.
    if (auto held = tracker.heldPictureTime()) followed.times.push_back(*held);
    followed.vol = tracker.vol();
    return followed;
}

class FixturePictureTimesTest : public testing::TestWithParam<const char*> {};

TEST_P(FixturePictureTimesTest, EveryPictureHasTheTimeFfmpegGivesIt) {
    const std::string stream = GetParam();
    std::vector<StreamTime> expected = ffmpegPictureTimes(stream);
    std::vector<StreamTime> times = follow(readPictures(stream)).times;
    // Fatal on purpose: the loop below indexes both lists by the length of one.
    ASSERT_EQ(times.size(), expected.size());
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], expected[i]) << "picture " << i << ": " << text(times[i]) << ", ffmpeg " << text(expected[i]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixturePictureTimesTest,
                         testing::Values("mpeg4_352x288", "mpeg4_352x288_nob", "xvid_352x288", "xvid_352x288_nob",
                                         "xvid_1280x720", "mpeg4_1280x720_nob", "sample_352x288",
                                         "mpeg4_176x144_30000_1001", "mpeg4_176x144_vfr"));

TEST(PictureTrackerTest, HeldPictureComesOutWithItsOwnTimeWhenFlushed) {
    PictureTracker tracker;
    for (const Bytes& coded : readPictures("mpeg4_352x288")) tracker.yieldsPicture(coded.data(), coded.size());
    std::optional<StreamTime> held = tracker.heldPictureTime();
    ASSERT_TRUE(held);
    // ffmpeg lists pictures in output order, so its last time belongs to the picture still held.
    EXPECT_EQ(*held, ffmpegPictureTimes("mpeg4_352x288").back());
    auto flush = tracker.flushVideo();
    // The flush payload goes through the tracker like any coded picture and pushes the held one
    // out. The held time was read beforehand, to show that the flush does not alter it.
    ASSERT_TRUE(flush && tracker.yieldsPicture(flush->data(), flush->size()));
    EXPECT_EQ(*tracker.pictureTime(), *held);
}

TEST(PictureTrackerTest, PicturesOf30000By1001StepBy1001TicksOf30000) {
    FollowedStream followed = follow(readPictures("mpeg4_176x144_30000_1001"));
    ASSERT_TRUE(followed.vol);
    EXPECT_EQ(followed.vol->fixedTimeIncrement, 0);  // the rate comes from the VOPs alone
    ASSERT_EQ(followed.durations.size() + 1, followed.times.size());  // the held one last
    // Without a fixed increment a duration is known only as the step from the picture before, and
    // the first picture has none.
    EXPECT_FALSE(followed.durations[0]);
    for (size_t i = 1; i < followed.durations.size(); ++i) {
        // Picture 2, for example, is due at 2002 ticks of 30000.
        EXPECT_EQ(followed.times[i], (StreamTime{int64_t(i) * 1001, 30000})) << i;
        ASSERT_TRUE(followed.durations[i]);
        EXPECT_EQ(followed.durations[i]->ticks, 1001);
        EXPECT_EQ(followed.durations[i]->resolution, 30000);
    }
}

TEST(PictureTrackerTest, DurationOfAFixedRateIsTheVolsIncrementFromTheFirstPicture) {
    FollowedStream followed = follow(readPictures("xvid_352x288"));
    // One tick of 25 fixed by the VOL makes the duration known without an earlier picture, so here
    // even the first entry must be set.
    ASSERT_TRUE(followed.vol && followed.vol->fixedTimeIncrement == 1);
    for (const auto& duration : followed.durations) {
        ASSERT_TRUE(duration);
        EXPECT_EQ(*duration, (StreamTime{1, 25}));
    }
}

// Two streams joined: the second one's times start over (a GOV at 0:00:00,
// or no GOV and the seconds counted on), and its pictures follow the first
// stream's instead, one picture after its last.
TEST(PictureTrackerTest, AJoinedStreamContinuesAfterTheFirst) {
    for (const char* stream : {"mpeg4_352x288", "sample_352x288"}) {
        const std::vector<Bytes> pictures = readPictures(stream);
        std::vector<StreamTime> single = follow(pictures).times;
        std::vector<Bytes> twice = pictures;
        twice.insert(twice.end(), pictures.begin(), pictures.end());
        std::vector<StreamTime> joined = follow(twice).times;
        // Twice the count also shows that the first stream's held picture comes out when the
        // second begins, instead of being dropped at the join.
        ASSERT_EQ(joined.size(), 2 * single.size()) << stream;
        const StreamTime& last = single.back();
        // If the single stream ends at tick 249, the second copy is shifted by 250, and a picture
        // at tick 0 in it is expected at 250.
        const int64_t offset = last.ticks + 1;  // one picture of 1/25 s after it
        for (size_t i = 0; i < single.size(); ++i) {
            EXPECT_EQ(joined[i], single[i]) << stream << " picture " << i;
            EXPECT_EQ(joined[single.size() + i], (StreamTime{single[i].ticks + offset, last.resolution}))
                << stream << " picture " << single.size() + i << ": " << text(joined[single.size() + i]);
        }
    }
}

// The clock on its own: VOPs in decode order and the display time of each.
struct VopTime {
    VopType codingType;
    // Whole seconds to add to the second the VOP counts from; timeIncrement is the ticks within
    // the resulting second.
    int moduloTimeBase;
    int timeIncrement;
    // The expected result, counted from zero at 25 ticks a second.
    int64_t displayTicks;
    // The seconds of a GOV header just ahead of this VOP; empty when there is none.
    std::optional<int> govSeconds = std::nullopt;
};

struct ClockCase {
    const char* name;
    std::vector<VopTime> vops;  // at 25 ticks a second
};

TEST(PictureClockTest, FollowsTheSecondsVopsAndGovsCarry) {
    const VopType I = VopType::I, P = VopType::P, B = VopType::B, S = VopType::S;
    const std::vector<ClockCase> cases = {
        {"references count on from each other", {{I, 0, 24, 24}, {P, 1, 3, 28}, {S, 2, 0, 75}, {P, 0, 1, 76}}},
        {"B-pictures count from the reference before the last",
         {{I, 0, 23, 23}, {P, 1, 2, 27}, {B, 0, 24, 24}, {B, 1, 0, 25}, {B, 1, 1, 26}, {P, 0, 5, 30}, {B, 0, 3, 28}}},
        {"a GOV sets the seconds; B-pictures before its I count from it",
         {{I, 0, 0, 0}, {P, 0, 12, 12}, {I, 1, 0, 150, 5}, {B, 0, 24, 149}, {P, 0, 3, 153}, {B, 0, 1, 151}}},
        {"a reference that would go back moves on by whole seconds",
         {{I, 0, 10, 10}, {P, 1, 5, 30}, {P, 0, 3, 53}, {B, 0, 20, 45}, {P, 0, 2, 77, 1}, {B, 0, 1, 76}}},
        {"a GOV that would go back moves on with its I", {{I, 0, 20, 20}, {I, 0, 1, 26, 0}, {B, 0, 0, 25}}},
        {"damaged seconds stop counting at 2^32",
         {{I, 0, 0, 0},
          {P, 1 << 30, 0, int64_t(25) << 30},
          {P, 1 << 30, 0, int64_t(25) << 31},
          {P, 1 << 30, 0, int64_t(75) << 30},
          {P, 1 << 30, 0, int64_t(25) << 32},
          {P, 1 << 30, 1, (int64_t(25) << 32) + 1}}},
        // xvid's not-coded VOPs repeat the time of the reference before
        {"a reference at the time of the last one stays there", {{I, 0, 4, 4}, {P, 0, 4, 4}, {P, 0, 5, 5}}},
    };
    // 25 ticks a second and no fixed increment, so the expected times follow from the VOP fields
    // alone.
    const tarnel::m4v::VolHeader vol{352, 288, false, 25, 0, 5};
    for (const ClockCase& c : cases) {
        // A new clock for each case, since each time depends on the VOPs followed before it.
        tarnel::PictureClock clock;
        for (size_t i = 0; i < c.vops.size(); ++i) {
            const VopTime& v = c.vops[i];
            Vop vop{};
            vop.type = v.codingType;
            vop.codingType = v.codingType;
            vop.moduloTimeBase = v.moduloTimeBase;
            vop.timeIncrement = v.timeIncrement;
            vop.govSeconds = v.govSeconds;
            StreamTime time = clock.follow(vop, vol);
            EXPECT_EQ(time.resolution, 25);
            EXPECT_EQ(time.ticks, v.displayTicks) << c.name << ", VOP " << i;
        }
    }
}

// ffmpeg's encoder writes in each GOV header the whole seconds of the first
// picture after it in display order: its I-picture or a B-picture before it.
TEST(GovTimeCodeTest, IsTheSecondOfTheFirstPictureAfterIt) {
    std::optional<tarnel::m4v::VolHeader> vol;
    tarnel::PictureClock clock;
    std::vector<std::pair<int, int64_t>> govs;  // time code, earliest second after it
    for (const Bytes& coded : readPictures("mpeg4_176x144_30000_1001")) {
        // The last VOL seen is passed in, so that payloads without a VOL of their own can still be
        // scanned. The first VOP needs one already, as the clock call dereferences it.
        tarnel::m4v::PayloadScan scan = tarnel::m4v::scanPayload(coded.data(), coded.size(), vol);
        if (scan.vol) vol = scan.vol;
        for (const Vop& vop : scan.vops) {
            // Integer division drops the part of a second: tick 59059 of 30000 is in second 1,
            // tick 60060 in second 2.
            int64_t second = clock.follow(vop, *vol).ticks / vol->timeIncrementResolution;
            if (vop.govSeconds) govs.push_back({*vop.govSeconds, second});
            if (vop.codingType == VopType::B && !govs.empty()) govs.back().second = std::min(govs.back().second, second);
        }
    }
    // Keeps the loop from passing on few or no GOVs, and makes back() valid; the last code being 2
    // shows that the seconds really advance.
    ASSERT_GE(govs.size(), 7u);
    EXPECT_EQ(govs.back().first, 2);
    for (size_t i = 0; i < govs.size(); ++i) EXPECT_EQ(govs[i].first, govs[i].second) << "GOV " << i;
}

TEST(StreamTimeTest, ComparesAndRescalesAcrossResolutions) {
    // Equality is by value, not by member: both sides of the second fraction are 40 times those of
    // the first.
    EXPECT_EQ((StreamTime{1001, 30000}), (StreamTime{40040, 1200000}));
    EXPECT_TRUE((StreamTime{1001, 30000}) < (StreamTime{34, 1000}));
    EXPECT_FALSE((StreamTime{34, 1000}) < (StreamTime{1001, 30000}));
    EXPECT_TRUE((StreamTime{-1, 25}) < (StreamTime{0, 1}));
    // Rounds to the nearest tick: 33.37 ms becomes 33, and 33366666.67 ns becomes 33366667.
    EXPECT_EQ((StreamTime{1001, 30000}).rescaled(1000), 33);
    EXPECT_EQ((StreamTime{1001, 30000}).rescaled(1000000000), 33366667);
    EXPECT_EQ((StreamTime{-1, 25}).rescaled(1000), -40);
    // Hours of ticks at the largest resolution, in nanoseconds, without overflow.
    EXPECT_EQ((StreamTime{int64_t(65535) * 3600 * 30, 65535}).rescaled(1000000000), int64_t(108000) * 1000000000);
}

// The rate each fixture's pictures show.
TEST(StreamFrameRateTest, FromTheVolOrTheStepsThePicturesShow) {
    struct Case {
        const char* stream;
        std::optional<FrameRate> rate;
    };
    const Case cases[] = {
        {"mpeg4_176x144_30000_1001", FrameRate{30000, 1001}},
        {"mpeg4_176x144_vfr", std::nullopt},
        {"xvid_352x288", FrameRate{25, 1}},       // fixed by the VOL
        {"mpeg4_352x288_nob", FrameRate{25, 1}},  // one tick a picture
    };
    for (const Case& c : cases) {
        FollowedStream followed = follow(readPictures(c.stream));
        ASSERT_TRUE(followed.vol) << c.stream;
        EXPECT_EQ(text(tarnel::streamFrameRate(*followed.vol, followed.times)), text(c.rate)) << c.stream;
    }
}

TEST(StreamFrameRateTest, VariableOrUnknownStepsGiveNoRate) {
    // No fixed increment here, so the rate can come only from the steps: 40 ticks of 1000 reduce
    // to 25/1. A change of resolution gives no rate even though 2/25 s is the same moment as
    // 80/1000 s.
    const tarnel::m4v::VolHeader unfixed{176, 144, true, 1000, 0, 10};
    const tarnel::m4v::VolHeader fixedRate{176, 144, true, 30000, 1001, 15};
    struct Case {
        const char* name;
        // A reference, so the headers above must outlive the cases.
        const tarnel::m4v::VolHeader& vol;
        std::vector<StreamTime> times;
        std::optional<FrameRate> rate;
    };
    const Case cases[] = {
        {"even steps", unfixed, {{0, 1000}, {40, 1000}, {80, 1000}}, FrameRate{25, 1}},
        {"one uneven step", unfixed, {{0, 1000}, {40, 1000}, {81, 1000}}, std::nullopt},
        {"a step back", unfixed, {{0, 1000}, {40, 1000}, {0, 1000}}, std::nullopt},
        {"a new resolution", unfixed, {{0, 1000}, {40, 1000}, {2, 25}}, std::nullopt},
        {"one picture, large time base", unfixed, {{0, 1000}}, std::nullopt},
        {"the VOL's fixed rate wins", fixedRate, {{0, 30000}, {5, 30000}}, FrameRate{30000, 1001}},
    };
    for (const Case& c : cases) EXPECT_EQ(text(tarnel::streamFrameRate(c.vol, c.times)), text(c.rate)) << c.name;
}

std::string writePacketFile(const std::string& name, const std::vector<Bytes>& pictures, size_t keepBytes = SIZE_MAX) {
    Bytes file;
    for (size_t i = 0; i < pictures.size(); ++i) {
        Bytes packet = tarnel::videoOnlyPacket(pictures[i], uint32_t(i));
        file.insert(file.end(), packet.begin(), packet.end());
    }
    // Only ever shortens; a larger keepBytes, such as the default, leaves the file whole.
    if (keepBytes < file.size()) file.resize(keepBytes);
    return writeTempFile("picture_clock_test_" + name, file);
}

// Overwrites `length` bytes at `offset` with noise that holds no start code.
std::string withNoise(const std::string& path, size_t offset, size_t length) {
    // Opening for reading as well as writing keeps the existing contents; std::ios::out alone
    // would empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(offset));
    // The high bit is set in each byte, giving values from 0x80 to 0xFE, so the 00 00 01 prefix of
    // a start code cannot arise inside the noise.
    for (size_t i = 0; i < length; ++i) file.put(char(0x80 | (i * 37 % 127)));
    return path;
}

TEST(ProbeFrameRateTest, ReadsTheRateFromTheFirstPacketsOfAFile) {
    std::vector<Bytes> ntsc = readPictures("mpeg4_176x144_30000_1001");
    struct Case {
        const char* name;
        std::string path;
        std::optional<FrameRate> rate;
    };
    // The files are all written while this array is built, before the first probe, so each needs a
    // name of its own.
    const Case cases[] = {
        {"30000/1001", writePacketFile("ntsc.tpk", ntsc), FrameRate{30000, 1001}},
        {"cut short inside a packet", writePacketFile("cut.tpk", ntsc, 20000), FrameRate{30000, 1001}},
        {"noise among the packets", withNoise(writePacketFile("noise.tpk", ntsc), 9000, 3000), FrameRate{30000, 1001}},
        {"variable", writePacketFile("vfr.tpk", readPictures("mpeg4_176x144_vfr")), std::nullopt},
        {"B-pictures, no fixed rate", writePacketFile("mpeg4.tpk", readPictures("mpeg4_352x288")), FrameRate{25, 1}},
        {"no VOL", writePacketFile("novol.tpk", {Bytes(100, 0)}), std::nullopt},
    };
    for (const Case& c : cases) {
        // Not fatal, so a mismatch still lets the loop delete this file and go on to the others.
        EXPECT_EQ(text(tarnel::probeFrameRate(c.path)), text(c.rate)) << c.name;
        std::filesystem::remove(c.path);
    }
    // The probe reads only the packets it is given: three packets of a
    // B-picture stream give two pictures, two give one, and one picture of
    // a 30000-tick time base shows no rate.
    std::string path = writePacketFile("ntsc_head.tpk", ntsc);
    EXPECT_EQ(text(tarnel::probeFrameRate(path, 3)), "30000/1001");
    EXPECT_EQ(text(tarnel::probeFrameRate(path, 2)), "none");
    std::filesystem::remove(path);
    // A file that cannot be opened throws; an empty result is kept for files that were read but
    // show no single rate.
    EXPECT_THROW(tarnel::probeFrameRate("/nonexistent/dir/x.tpk"), tarnel::StreamError);
}

}  // namespace

namespace {

using tarnel::PictureTimeline;

tarnel::PacketHeader audioHeader(uint8_t codec, int leading, int trailing, uint16_t chunkSize, int32_t videoLength) {
    tarnel::PacketHeader header;
    header.length = int32_t(kPacketHeaderBytes) + (leading + trailing) * chunkSize + videoLength;
    header.videoLength = videoLength;
    header.leadingChunks = int8_t(leading);
    header.trailingChunks = uint8_t(trailing);
    header.chunkSize = chunkSize;
    header.audioCodec = codec;
    return header;
}

// A packet's audio, as the library decodes its chunks: none where it
// rejects the packet or has no decoder for the codec.
TEST(PictureTimeline, PacketAudioIsWhatTheChunksDecodeTo) {
    const struct {
        const char* name;
        tarnel::PacketHeader header;
        StreamTime audio;
    } cases[] = {
        {"two mu-law chunks", audioHeader(kAudioCodecMulaw, 1, 1, 160, 100), {320, 8000}},
        {"a G.721 block", audioHeader(kAudioCodecG721, 0, 1, kG721ChunkAudioBytes, 100), {320, 8000}},
        {"a Layer II frame", audioHeader(kAudioCodecLayer2, 1, 0, kLayer2ChunkAudioBytes, 100), {1152, 16000}},
        {"a G.721 chunk short of a block", audioHeader(kAudioCodecG721, 1, 0, 100, 100), {0, 1}},
        {"another codec", audioHeader(9, 1, 1, 160, 100), {0, 1}},
        {"chunks the packet cannot hold", audioHeader(kAudioCodecMulaw, -1, 3, 160, 100), {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(tarnel::packetAudioTime(c.header), c.audio) << c.name;
}

// The first picture shown goes after the audio of the packets before its
// own, whatever its VOP's time; later ones keep their VOP times' steps,
// whatever audio comes before their packets.
TEST(PictureTimeline, TheFirstPictureSitsAfterTheAudioBeforeItsPacket) {
    PictureTimeline timeline;
    const tarnel::PacketHeader packet = audioHeader(kAudioCodecMulaw, 1, 1, 160, 100);  // 40 ms
    std::vector<StreamTime> audioBefore;
    for (int i = 0; i < 4; ++i) {
        audioBefore.push_back(timeline.audioBefore());
        timeline.addAudio(packet);
    }
    EXPECT_EQ(audioBefore[3], (StreamTime{120, 1000}));
    EXPECT_FALSE(timeline.placed());
    // The I-VOP of packet 2, at 7 s of its clock, comes out a packet late.
    EXPECT_EQ(timeline.place({7 * 25, 25}, audioBefore[2]), (StreamTime{80, 1000}));
    EXPECT_TRUE(timeline.placed());
    EXPECT_EQ(timeline.place({7 * 25 + 1, 25}, audioBefore[3]), (StreamTime{120, 1000}));
    // A B-picture shown before it, and a later VOL's resolution.
    EXPECT_EQ(timeline.place({7 * 25 - 1, 25}), (StreamTime{40, 1000}));
    EXPECT_EQ(timeline.place({8 * 30000, 30000}), (StreamTime{1080, 1000}));
}

// In the first picture's ticks: audio that ends between two of them puts
// it at the nearest, as a container in that time base has it.
TEST(PictureTimeline, TheFirstPictureIsPlacedInItsOwnTicks) {
    PictureTimeline timeline;
    EXPECT_EQ(timeline.place({0, 25}, {70, 1000}), (StreamTime{2, 25}));
    PictureTimeline silent;
    EXPECT_EQ(silent.place({3 * 25 + 4, 25}), (StreamTime{0, 25}));
}

}  // namespace
