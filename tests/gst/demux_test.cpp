// tarneldemux: coded pictures timed by their VOPs, decode times and
// keyframe flags, and the gap damage leaves, as tarneldec times pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "element_runner.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

// What tarneldemux gives for packets pushed in order; those of `lost`
// [from, to) are left out, the one after them marked DISCONT.
struct Demuxed {
    PadOutput video, audio;
};

Demuxed demux(const std::vector<Bytes>& packets, const char* tagUnit, std::pair<size_t, size_t> lost = {0, 0}) {
    DecoderHarness demuxer("tarneldemux", tagUnit);
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i >= lost.first && i < lost.second) continue;
        EXPECT_EQ(demuxer.push(packets[i], i == lost.second && lost.second > 0), GST_FLOW_OK) << "packet " << i;
    }
    demuxer.endOfStream();
    return {demuxer.output("video"), demuxer.output("audio")};
}

struct TimingCase {
    const char* stream;    // a fixture elementary stream
    const char* packRate;  // what tarnel pack needs when the VOL fixes none
    GstClockTime delay;    // with B-pictures, all times are one picture later
};

// The delay of a B-picture stream whose VOL fixes no rate, with no rate
// from the parser's caps: one picture at 25 per second.
constexpr GstClockTime kFallbackDelay = 40 * GST_MSECOND;

void PrintTo(const TimingCase& test, std::ostream* os) { *os << test.stream; }

class DemuxTiming : public testing::TestWithParam<TimingCase> {};

// In display order the PTS are ffmpeg's times of the pictures; DTS rise
// and no picture decodes after it shows; only I-VOPs are keyframes.
TEST_P(DemuxTiming, PtsAreTheVopTimesDtsRiseKeyframesAreIntraVops) {
    std::vector<std::string> rate;
    if (*GetParam().packRate) rate = {"--fps", GetParam().packRate};
    std::string file = tarnel_test::packFixture(std::string("video/") + GetParam().stream + ".m4v", "", "", rate);
    Demuxed out = demux(filePackets(file), "index");
    std::vector<GstClockTime> expected = fixturePictureTimes(GetParam().stream);
    for (GstClockTime& time : expected) time += GetParam().delay;
    std::vector<GstClockTime> shown = out.video.pts;
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, expected);
    if (GetParam().delay > 0) {
        EXPECT_NE(shown, out.video.pts) << "B-pictures come after the reference they precede";
    }
    std::optional<tarnel::m4v::VolHeader> vol = tarnel::m4v::scanPayload(
        reinterpret_cast<const uint8_t*>(out.video.buffers[0].data()), out.video.buffers[0].size(), std::nullopt).vol;
    ASSERT_TRUE(vol.has_value());
    for (size_t i = 0; i < out.video.pts.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_LE(out.video.dts[i], out.video.pts[i]);
        if (i > 0) {
            EXPECT_GT(out.video.dts[i], out.video.dts[i - 1]);
        }
        const std::string& coded = out.video.buffers[i];
        auto scan = tarnel::m4v::scanPayload(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), vol);
        ASSERT_EQ(scan.vops.size(), 1u);
        EXPECT_EQ(!(out.video.flags[i] & GST_BUFFER_FLAG_DELTA_UNIT), scan.vops[0].type == tarnel::m4v::VopType::I);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DemuxTiming,
                         testing::Values(TimingCase{"mpeg4_176x144_30000_1001", "30000/1001", kFallbackDelay},
                                         TimingCase{"mpeg4_176x144_vfr", "25", kFallbackDelay},
                                         TimingCase{"mpeg4_352x288", "", 40 * GST_MSECOND},
                                         TimingCase{"xvid_352x288", "", 40 * GST_MSECOND},
                                         TimingCase{"mpeg4_352x288_nob", "", 0},
                                         TimingCase{"xvid_352x288_nob", "", 0}),
                         [](const auto& info) { return std::string(info.param.stream); });

// Started at a later I-VOP of a B-picture stream (as after a seek), the
// B-pictures that show before it are dropped: one of their references is
// not there. Every picture then shows after the I-VOP, each at its own time.
TEST(Demux, StartAtALaterIntraVopDropsTheBPicturesBeforeIt) {
    for (const char* stream : {"mpeg4_352x288", "xvid_352x288"}) {
        SCOPED_TRACE(stream);
        std::vector<Bytes> packets = filePackets(tarnel_test::packFixture(std::string("video/") + stream + ".m4v"));
        std::optional<tarnel::m4v::VolHeader> vol;
        size_t intra = 0;
        for (size_t i = 0; i < packets.size() && !intra; ++i) {
            const tarnel::PacketHeader header = tarnel::parsePacketHeader(packets[i].data());
            auto scan = tarnel::m4v::scanPayload(packets[i].data() + header.videoOffset(), size_t(header.videoLength), vol);
            if (scan.vol) vol = scan.vol;
            if (i > 0 && !scan.vops.empty() && scan.vops.front().type == tarnel::m4v::VopType::I) intra = i;
        }
        ASSERT_GT(intra, 0u);
        DecoderHarness demuxer("tarneldemux", "index");
        demuxer.push(packets[0]);  // the VOL, as a seek finds it
        demuxer.flush();
        for (size_t i = intra; i < packets.size(); ++i) ASSERT_EQ(demuxer.push(packets[i]), GST_FLOW_OK);
        demuxer.endOfStream();
        const PadOutput& video = demuxer.output("video");
        // The pictures after the flush: from the last DISCONT on.
        ASSERT_FALSE(video.pts.empty());
        size_t first = video.pts.size() - 1;
        while (first > 0 && !(video.flags[first] & GST_BUFFER_FLAG_DISCONT)) --first;
        ASSERT_GT(first, 0u) << "the pictures of the first packet, then those after the flush";
        EXPECT_FALSE(video.flags[first] & GST_BUFFER_FLAG_DELTA_UNIT) << "the first picture is the I-VOP";
        std::set<GstClockTime> times;
        for (size_t i = first; i < video.pts.size(); ++i) {
            EXPECT_GE(video.pts[i], video.pts[first]) << i;
            EXPECT_TRUE(times.insert(video.pts[i]).second) << "a second picture at " << video.pts[i];
        }
    }
}

// After packets a damage took, the pictures keep their times (the gap
// stays) and the first after it is DISCONT; the audio too is marked and
// resumes near its place, by the tags or with the next picture.
TEST(Demux, DamageLeavesAGapMarkedDiscont) {
    std::vector<Bytes> packets = filePackets(sample("g721"));  // millisecond tags, one picture a packet
    constexpr size_t kLostFrom = 30, kLostTo = 45;
    for (const char* tagUnit : {"index", "ms"}) {
        SCOPED_TRACE(tagUnit);
        Demuxed whole = demux(packets, tagUnit);
        Demuxed damaged = demux(packets, tagUnit, {kLostFrom, kLostTo});
        ASSERT_EQ(whole.video.pts.size(), packets.size());
        ASSERT_EQ(damaged.video.pts.size(), packets.size() - (kLostTo - kLostFrom));
        for (size_t i = 0; i < damaged.video.pts.size(); ++i) {
            const size_t packet = i < kLostFrom ? i : i + (kLostTo - kLostFrom);
            EXPECT_EQ(damaged.video.pts[i], whole.video.pts[packet]) << "picture of packet " << packet;
            EXPECT_EQ(bool(damaged.video.flags[i] & GST_BUFFER_FLAG_DISCONT), i == 0 || i == kLostFrom) << i;
        }
        size_t audioAfter = 1;
        while (audioAfter < damaged.audio.flags.size() && !(damaged.audio.flags[audioAfter] & GST_BUFFER_FLAG_DISCONT))
            ++audioAfter;
        ASSERT_LT(audioAfter, damaged.audio.pts.size());
        EXPECT_NEAR(double(damaged.audio.pts[audioAfter]), double(whole.video.pts[kLostTo]), double(40 * GST_MSECOND));
    }
}

// The sizes tarneldec refuses (odd, one pixel) go out as they came, as
// remux copies them: caps of the VOL's size, every packet's video.
TEST(Demux, OddPictureSizesGoOutWithTheirSize) {
    for (const char* size : {"353x288", "352x287", "353x287", "1x1", "8191x1"}) {
        SCOPED_TRACE(size);
        std::vector<Bytes> packets =
            filePackets(tarnel_test::packFixture(std::string("odd_size/mpeg4_") + size + ".m4v"));
        std::string coded;
        for (const Bytes& packet : packets) {
            const tarnel::PacketHeader header = tarnel::parsePacketHeader(packet.data());
            coded.append(reinterpret_cast<const char*>(packet.data()) + header.videoOffset(), size_t(header.videoLength));
        }
        Demuxed out = demux(packets, "index");
        ASSERT_FALSE(out.video.caps.empty());
        const std::string text = size;
        EXPECT_NE(out.video.caps[0].find("width=(int)" + text.substr(0, text.find('x')) +
                                         ", height=(int)" + text.substr(text.find('x') + 1)),
                  std::string::npos)
            << out.video.caps[0];
        EXPECT_EQ(out.video.buffers.size(), packets.size());
        EXPECT_TRUE(out.video.bytes == coded);
        EXPECT_TRUE(out.video.eos);
    }
}

// A joined file whose millisecond tags start over: both streams go on,
// the join marked DISCONT, still together.
TEST(Demux, JoinedFileGoesOnWithMillisecondTags) {
    std::vector<Bytes> packets = filePackets(sample("g721"));
    std::vector<Bytes> joinedPackets = packets;
    joinedPackets.insert(joinedPackets.end(), packets.begin(), packets.end());
    Demuxed out = demux(joinedPackets, "ms");
    ASSERT_EQ(out.video.pts.size(), 2 * packets.size());
    for (size_t i = 1; i < out.video.pts.size(); ++i) ASSERT_GT(out.video.pts[i], out.video.pts[i - 1]) << i;
    EXPECT_TRUE(out.video.flags[packets.size()] & GST_BUFFER_FLAG_DISCONT);
    size_t audioAfter = 1;
    while (audioAfter < out.audio.flags.size() && !(out.audio.flags[audioAfter] & GST_BUFFER_FLAG_DISCONT)) ++audioAfter;
    ASSERT_LT(audioAfter, out.audio.pts.size());
    EXPECT_NEAR(double(out.audio.pts[audioAfter]), double(out.video.pts[packets.size()]), double(40 * GST_MSECOND));
}

}  // namespace
}  // namespace tarnel_gst_test
