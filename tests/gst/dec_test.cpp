// tarneldec: packets to pictures and PCM, as tarnel decode gives them.
#include <gtest/gtest.h>

#include <tarnel/tarnel.h>

#include "element_runner.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "support/packets.h"
#include "support/vol_writer.h"
#include "tool_runner.h"

#include <gst/video/video.h>

#include <cstring>
#include <sstream>

namespace tarnel_gst_test {
namespace {

using tarnel_test::fixture;
using tarnel_test::runTool;
using tarnel_test::scratchDir;

// Packs a fixture into the test's scratch folder; `args` follow `pack`.
std::string pack(const std::string& name, std::vector<std::string> args) {
    std::string out = scratchDir() + "/" + name + ".tpk";
    args.insert(args.begin(), "pack");
    args.insert(args.end(), {"-q", "-o", out});
    tarnel_test::ToolResult result = runTool(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return out;
}

struct Stream {
    const char* name;
    std::vector<std::string> packArgs;  // empty: the bundled sample of that codec
    const char* tagUnit;
};

void PrintTo(const Stream& stream, std::ostream* os) { *os << stream.name; }

std::string streamFile(const Stream& stream) {
    if (stream.packArgs.empty()) return sample(stream.name);
    std::vector<std::string> args = stream.packArgs;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--video" || args[i] == "--audio") args[i + 1] = fixture(args[i + 1]);
    return pack(stream.name, args);
}

const Stream kStreams[] = {
    {"mulaw", {}, "index"},
    {"g721", {}, "ms"},
    {"mp2", {}, "index"},
    {"bframes_mp2", {"--video", "video/mpeg4_352x288.m4v", "--audio", "audio/mp2_16k.mp2", "--codec", "mp2"}, "index"},
    {"packed_bframes_g721",
     {"--video", "video/xvid_352x288.m4v", "--audio", "audio/g721_sine440.g726", "--codec", "g721", "--prefixed",
      "--tag", "ms"},
     "ms"},
    {"hd_bframes_mulaw",
     {"--video", "video/xvid_1280x720.m4v", "--audio", "audio/mulaw_8k.ulaw", "--codec", "mulaw"},
     "index"},
};

class DecodeStream : public testing::TestWithParam<Stream> {};

TEST_P(DecodeStream, PicturesAndPcmEqualTheToolsDecode) {
    std::string file = streamFile(GetParam());
    Decoded decoded = decodePackets(filePackets(file), {0, 0, GetParam().tagUnit});
    Checksums tool = toolChecksums(file);
    EXPECT_EQ(tarnel_test::md5Hex(decoded.video), tool.video);
    EXPECT_EQ(tarnel_test::md5Hex(decoded.audio), tool.audio);
    EXPECT_TRUE(decoded.messages.warnings.empty());
    EXPECT_TRUE(decoded.messages.errors.empty());
    EXPECT_EQ(decoded.rejectedPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeStream, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

struct CodecCase {
    const char* codec;
    int rate;
};

void PrintTo(const CodecCase& test, std::ostream* os) { *os << test.codec; }

class DecodeCaps : public testing::TestWithParam<CodecCase> {};

// Pictures every 40 ms from the VOL's 25 fps; audio back to back at the
// codec's rate from 0; in the g721 sample, whose tags are milliseconds,
// the tags give the same picture times.
TEST_P(DecodeCaps, CapsAndTimestampsFollowTheCodecAndThePictureRate) {
    for (const char* tagUnit : {"index", "ms"}) {
        if (std::string(tagUnit) == "ms" && std::string(GetParam().codec) != "g721") continue;
        SCOPED_TRACE(tagUnit);
        Decoded decoded = decodePackets(filePackets(sample(GetParam().codec)), {0, 0, tagUnit});
        ASSERT_EQ(decoded.videoCaps.size(), 1u);
        EXPECT_EQ(decoded.videoCaps[0],
                  "video/x-raw, format=(string)I420, width=(int)352, height=(int)288, framerate=(fraction)25/1, "
                  "interlace-mode=(string)progressive");
        // Each picture in a buffer of the element's pool, not one allocated for it.
        EXPECT_EQ(decoded.pooledPictures, decoded.picturePts.size());
        ASSERT_EQ(decoded.audioCaps.size(), 1u);
        EXPECT_EQ(decoded.audioCaps[0], "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
                                        "channels=(int)1, rate=(int)" + std::to_string(GetParam().rate));
        ASSERT_EQ(decoded.picturePts.size(), 100u);
        for (size_t i = 0; i < decoded.picturePts.size(); ++i) {
            EXPECT_EQ(decoded.picturePts[i], i * 40 * GST_MSECOND) << "picture " << i;
            EXPECT_EQ(decoded.pictureDurations[i], 40 * GST_MSECOND);
        }
        GstClockTime next = 0;
        for (size_t i = 0; i < decoded.audioPts.size(); ++i) {
            EXPECT_EQ(decoded.audioPts[i], next) << "audio buffer " << i;
            next += decoded.audioDurations[i];
        }
        EXPECT_EQ(next, gst_util_uint64_scale(decoded.audio.size() / 2, GST_SECOND, guint64(GetParam().rate)));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeCaps,
                         testing::Values(CodecCase{"mulaw", 8000}, CodecCase{"g721", 8000}, CodecCase{"mp2", 16000}),
                         [](const auto& info) { return std::string(info.param.codec); });

// The last picture and the audio end together, within one picture, in a
// packed B-picture stream whose not-coded VOPs give no picture: 24
// pictures at their VOPs' times (the one after a not-coded VOP a picture
// later) and 0.96 s of audio, with either tag unit.
TEST(Decode, LastPictureAndAudioEndTogether) {
    constexpr size_t kAudioBytes = 7680;  // mu-law, 0.96 s at 8000 Hz
    std::string audio = scratchDir() + "/clip.ulaw";
    tarnel_test::writeFile(audio, tarnel_test::readFile(fixture("audio/mulaw_8k.ulaw")).substr(0, kAudioBytes));
    std::string file = pack("sync", {"--video", fixture("video/xvid_352x288.m4v"), "--audio", audio, "--codec",
                                     "mulaw", "--tag", "ms"});
    const GstClockTime picture = 40 * GST_MSECOND;
    for (const char* tagUnit : {"index", "ms"}) {
        SCOPED_TRACE(tagUnit);
        Decoded decoded = decodePackets(filePackets(file), {0, 0, tagUnit});
        EXPECT_EQ(decoded.picturePts, fixturePictureTimes("xvid_352x288"));
        ASSERT_FALSE(decoded.audioPts.empty());
        GstClockTime audioEnd = decoded.audioPts.back() + decoded.audioDurations.back();
        EXPECT_EQ(audioEnd, 960 * GST_MSECOND);
        GstClockTime videoEnd = decoded.picturePts.back() + decoded.pictureDurations.back();
        EXPECT_NEAR(double(videoEnd), double(audioEnd), double(picture));
    }
}

Bytes videoOnly(const Bytes& video) {
    PacketPlan plan;
    plan.video = video;
    return buildPacket(plan);
}

// The packet with its audio chunks left out.
Bytes withoutAudio(const Bytes& packet) {
    tarnel::PacketHeader header = tarnel::parsePacketHeader(packet.data());
    PacketPlan plan;
    plan.tag = header.tag;
    auto video = packet.begin() + header.videoOffset();
    plan.video.assign(video, video + header.videoLength);
    return buildPacket(plan);
}

// Audio that starts after the pictures starts at its packet's time; a
// change of codec renegotiates the rate and the audio goes on where the
// old codec's ended. The samples share their video, so their packets mix.
// (Only the g721 sample's tags are milliseconds: a mix is for index tags.)
TEST(Decode, AudioStartsAtItsPacketsTimeAndFollowsACodecChange) {
    std::vector<Bytes> g721 = filePackets(sample("g721"));  // tags are milliseconds
    std::vector<Bytes> mp2 = filePackets(sample("mp2"));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < 10; ++i) packets.push_back(withoutAudio(g721[i]));
    packets.insert(packets.end(), g721.begin() + 10, g721.begin() + 50);
    packets.insert(packets.end(), mp2.begin() + 50, mp2.end());
    {
        Decoded decoded = decodePackets(packets);
        ASSERT_EQ(decoded.audioCaps.size(), 2u);
        EXPECT_NE(decoded.audioCaps[0].find("rate=(int)8000"), std::string::npos) << decoded.audioCaps[0];
        EXPECT_NE(decoded.audioCaps[1].find("rate=(int)16000"), std::string::npos) << decoded.audioCaps[1];
        ASSERT_FALSE(decoded.audioPts.empty());
        EXPECT_EQ(decoded.audioPts[0], 400 * GST_MSECOND);
        for (size_t i = 1; i < decoded.audioPts.size(); ++i)
            ASSERT_EQ(decoded.audioPts[i], decoded.audioPts[i - 1] + decoded.audioDurations[i - 1]) << "buffer " << i;
        EXPECT_EQ(decoded.picturePts.size(), 100u);
    }
}

// The packet with its video left out.
Bytes withoutVideo(const Bytes& packet) {
    tarnel::PacketHeader header = tarnel::parsePacketHeader(packet.data());
    PacketPlan plan;
    plan.tag = header.tag;
    plan.audioCodec = header.audioCodec;
    plan.chunkSize = header.chunkSize;
    for (int i = 0; i < header.leadingChunks + header.trailingChunks; ++i) {
        const int64_t offset = i < header.leadingChunks
                                   ? kPacketHeaderBytes + int64_t(i) * header.chunkSize
                                   : header.videoOffset() + header.videoLength +
                                         int64_t(i - header.leadingChunks) * header.chunkSize;
        plan.leading.push_back(Bytes(packet.begin() + offset, packet.begin() + offset + header.chunkSize));
    }
    return buildPacket(plan);
}

// Audio of the packets ahead of the first VOL is kept and decodes as the
// tool decodes it: on an audio-only instance until the VOL, whose instance
// starts the G.721 state afresh; with width and height (the tool's --size)
// on that size's instance throughout. (The sample repeats its VOL with
// every I-VOP; the first one left is in packet 25.)
TEST(Decode, AudioAheadOfTheFirstVolIsKept) {
    std::vector<Bytes> packets = filePackets(sample("g721"));
    std::vector<Bytes> input;
    for (size_t i = 0; i < 6; ++i) input.push_back(withoutVideo(packets[i]));
    input.insert(input.end(), packets.begin() + 6, packets.end());
    Bytes stream = joined(input);
    std::string file = scratchDir() + "/late_vol.tpk";
    tarnel_test::writeFile(file, std::string(stream.begin(), stream.end()));
    struct Case {
        DecoderSettings settings;
        std::vector<std::string> toolOptions;
    };
    for (const Case& sized : {Case{{}, {}}, Case{{352, 288}, {"--size", "352x288"}}}) {
        SCOPED_TRACE(sized.settings.width);
        Decoded decoded = decodePackets(input, sized.settings);
        Checksums tool = toolChecksums(file, sized.toolOptions);
        ASSERT_FALSE(decoded.picturePts.empty());  // the next VOL (packet 25) came, and the instance with it
        EXPECT_EQ(tarnel_test::md5Hex(decoded.audio), tool.audio);
        EXPECT_EQ(tarnel_test::md5Hex(decoded.video), tool.video);
        EXPECT_TRUE(decoded.messages.warnings.empty());
    }
}

// Bad packets amid the mu-law sample's: each gives a warning and a count,
// decodes nothing, and the packets after it decode as if it was not there.
TEST(Decode, RejectedPacketsWarnAndCountAndDecodingGoesOn) {
    std::vector<Bytes> bad;
    Bytes negativeVideo = videoOnly(Bytes(100, 1));
    putLe32(negativeVideo, 20, uint32_t(-5));
    bad.push_back(negativeVideo);
    Bytes longerThanBuffer = videoOnly(Bytes(100, 1));
    putLe32(longerThanBuffer, 4, 500);
    bad.push_back(longerThanBuffer);
    bad.push_back(Bytes(10, 0));  // shorter than a header
    Bytes negativeChunks = videoOnly(Bytes(100, 1));
    negativeChunks[25] = 0x80;
    bad.push_back(negativeChunks);
    Bytes chunksPastLength = videoOnly(Bytes(100, 1));
    chunksPastLength[24] = 3;  // trailing chunks
    chunksPastLength[26] = 160;
    bad.push_back(chunksPastLength);

    std::vector<Bytes> packets = filePackets(sample("mulaw"));
    std::vector<Bytes> mixed;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i % 10 == 3 && i / 10 < bad.size()) mixed.push_back(bad[i / 10]);
        mixed.push_back(packets[i]);
    }
    Decoded decoded = decodePackets(mixed);
    Checksums tool = toolChecksums(sample("mulaw"));
    EXPECT_EQ(tarnel_test::md5Hex(decoded.video), tool.video);
    EXPECT_EQ(tarnel_test::md5Hex(decoded.audio), tool.audio);
    EXPECT_EQ(decoded.rejectedPackets, bad.size());
    ASSERT_EQ(decoded.messages.warnings.size(), bad.size());
    EXPECT_NE(decoded.messages.warnings[0].find("negative video length -5"), std::string::npos)
        << decoded.messages.warnings[0];
    EXPECT_NE(decoded.messages.warnings[2].find("shorter than its 32-byte header"), std::string::npos);
    EXPECT_TRUE(decoded.messages.errors.empty());
    EXPECT_EQ(decoded.lastFlow, GST_FLOW_OK);
}

// Garbage video in a well-formed packet is the decoder's to survive: the
// element goes on and later packets still give pictures and audio.
TEST(Decode, GarbageVideoDoesNotStopTheStream) {
    std::vector<Bytes> packets = filePackets(sample("mp2"));
    std::vector<Bytes> mixed(packets.begin(), packets.begin() + 10);
    Bytes garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + (i >> 3));
    for (int i = 0; i < 3; ++i) mixed.push_back(videoOnly(garbage));
    mixed.insert(mixed.end(), packets.begin() + 10, packets.end());
    Decoded decoded = decodePackets(mixed);
    EXPECT_EQ(decoded.lastFlow, GST_FLOW_OK);
    EXPECT_TRUE(decoded.messages.errors.empty());
    EXPECT_EQ(decoded.picturePts.size(), 100u);
    EXPECT_EQ(tarnel_test::md5Hex(decoded.audio), toolChecksums(sample("mp2")).audio);
}

// A VOL header for a rectangular layer of the given size.
Bytes volOfSize(int width, int height) {
    VolFields fields;
    fields.width = width;
    fields.height = height;
    return volHeader(fields);
}

TEST(Decode, SizeComesFromTheVolOrTheProperties) {
    std::vector<Bytes> packets = filePackets(sample("mulaw"));
    Decoded larger = decodePackets(packets, {640, 480});
    ASSERT_FALSE(larger.videoCaps.empty());
    EXPECT_NE(larger.videoCaps[0].find("width=(int)640, height=(int)480"), std::string::npos) << larger.videoCaps[0];
    EXPECT_EQ(tarnel_test::md5Hex(larger.video), toolChecksums(sample("mulaw"), {"--size", "640x480"}).video);

    struct TooLarge {
        DecoderSettings settings;
        Bytes video;
        std::vector<std::string> named;
    };
    for (const TooLarge& test : {TooLarge{{320, 240}, {}, {"352x288", "320x240"}},
                                 TooLarge{{}, volOfSize(1920, 1080), {"1920x1080", "1280x720"}},
                                 TooLarge{{}, volOfSize(1296, 720), {"1296x720", "1280x720"}}}) {
        std::vector<Bytes> input = test.video.empty() ? packets : std::vector<Bytes>{videoOnly(test.video)};
        Decoded decoded = decodePackets(input, test.settings);
        EXPECT_EQ(decoded.lastFlow, GST_FLOW_ERROR);
        ASSERT_EQ(decoded.messages.errors.size(), 1u);
        for (const std::string& size : test.named)
            EXPECT_NE(decoded.messages.errors[0].find(size), std::string::npos) << decoded.messages.errors[0];
        EXPECT_TRUE(decoded.video.empty());
    }
}

// I420 pictures in GStreamer's layout, whose rows may be padded, as the
// tool writes them: rows as wide as the picture.
std::string tightI420(const std::string& pictures, int width, int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(width), guint(height));
    std::string tight;
    for (size_t picture = 0; picture + GST_VIDEO_INFO_SIZE(&info) <= pictures.size(); picture += GST_VIDEO_INFO_SIZE(&info))
        for (guint plane = 0; plane < 3; ++plane)
            for (int row = 0; row < GST_VIDEO_INFO_COMP_HEIGHT(&info, plane); ++row)
                tight += pictures.substr(picture + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane) +
                                             size_t(row) * GST_VIDEO_INFO_PLANE_STRIDE(&info, plane),
                                         size_t(GST_VIDEO_INFO_COMP_WIDTH(&info, plane)));
    return tight;
}

// Whether every byte of GStreamer's row padding in `pictures` is zero.
bool paddingIsZero(const std::string& pictures, int width, int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(width), guint(height));
    for (size_t picture = 0; picture + GST_VIDEO_INFO_SIZE(&info) <= pictures.size(); picture += GST_VIDEO_INFO_SIZE(&info))
        for (guint plane = 0; plane < 3; ++plane)
            for (int row = 0; row < GST_VIDEO_INFO_COMP_HEIGHT(&info, plane); ++row) {
                const size_t start = picture + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane) +
                                     size_t(row) * GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
                for (int column = GST_VIDEO_INFO_COMP_WIDTH(&info, plane); column < GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
                     ++column)
                    if (pictures[start + size_t(column)] != 0) return false;
            }
    return true;
}

// The picture size rule, as the tool applies it: odd sizes (whose colour
// the library's pictures lack in part) are refused in the tool's words, as
// are odd width and height properties; the smallest and the widest sizes
// it takes decode to the tool's pictures, in rows GStreamer pads (with
// zeros: the bytes are set).
TEST(Decode, PictureSizesFollowTheToolsRule) {
    for (const char* odd : {"mpeg4_353x288", "mpeg4_352x287", "mpeg4_353x287", "mpeg4_1x1", "mpeg4_8191x1"}) {
        std::string file = pack(odd, {"--video", fixture(std::string("odd_size/") + odd + ".m4v")});
        tarnel_test::ToolResult tool = runTool({"decode", "-q", file, "-o", scratchDir() + "/refused.md5"});
        EXPECT_EQ(tool.exitCode, 1) << odd;
        const size_t refusal = tool.err.find("picture size ");
        ASSERT_NE(refusal, std::string::npos) << tool.err;
        const std::string words = tool.err.substr(refusal, tool.err.find('\n', refusal) - refusal);
        Decoded decoded = decodePackets(filePackets(file));
        EXPECT_EQ(decoded.lastFlow, GST_FLOW_ERROR) << odd;
        ASSERT_EQ(decoded.messages.errors.size(), 1u) << odd;
        EXPECT_EQ(decoded.messages.errors[0], words);
        EXPECT_TRUE(decoded.video.empty()) << odd;
    }
    Decoded oddProperties = decodePackets(filePackets(sample("mulaw")), {353, 288});
    ASSERT_EQ(oddProperties.messages.errors.size(), 1u);
    EXPECT_EQ(oddProperties.messages.errors[0].find("picture size 353x288 is not decoded"), 0u)
        << oddProperties.messages.errors[0];

    for (const char* taken : {"mpeg4_2x2", "mpeg4_8190x2"}) {
        std::string file = pack(taken, {"--video", fixture(std::string("video/") + taken + ".m4v")});
        Decoded decoded = decodePackets(filePackets(file));
        EXPECT_TRUE(decoded.messages.errors.empty()) << taken;
        ASSERT_EQ(decoded.videoCaps.size(), 1u) << taken;
        const std::string size = std::string(taken).substr(std::string("mpeg4_").size());
        const std::string caps = "width=(int)" + size.substr(0, size.find('x')) +
                                 ", height=(int)" + size.substr(size.find('x') + 1);
        EXPECT_NE(decoded.videoCaps[0].find(caps), std::string::npos) << decoded.videoCaps[0];
        const int width = std::stoi(size), height = std::stoi(size.substr(size.find('x') + 1));
        EXPECT_EQ(tarnel_test::md5Hex(tightI420(decoded.video, width, height)), toolChecksums(file).video) << taken;
        EXPECT_TRUE(paddingIsZero(decoded.video, width, height)) << taken;
        EXPECT_EQ(decoded.picturePts.size(), 3u) << taken;
    }
}

// A VOL of another size mid-stream: the held picture of the first stream
// comes out, then the instance is made anew at the new size and the caps
// follow. What comes out equals decoding each stream on its own.
TEST(Decode, NewVolSizeRecreatesTheInstanceAndRenegotiates) {
    std::string small = pack("small", {"--video", fixture("video/xvid_352x288.m4v")});
    std::string large = pack("large", {"--video", fixture("video/xvid_1280x720.m4v")});
    std::vector<Bytes> packets = filePackets(small);
    std::vector<Bytes> second = filePackets(large);
    packets.insert(packets.end(), second.begin(), second.end());
    Decoded decoded = decodePackets(packets);
    ASSERT_EQ(decoded.videoCaps.size(), 2u);
    EXPECT_NE(decoded.videoCaps[0].find("width=(int)352, height=(int)288"), std::string::npos);
    EXPECT_NE(decoded.videoCaps[1].find("width=(int)1280, height=(int)720"), std::string::npos);
    std::string smallYuv = scratchDir() + "/small.yuv", largeYuv = scratchDir() + "/large.yuv";
    ASSERT_EQ(runTool({"decode", "-q", small, "-o", smallYuv}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", large, "-o", largeYuv}).exitCode, 0);
    EXPECT_EQ(tarnel_test::md5Hex(decoded.video),
              tarnel_test::md5Hex(tarnel_test::readFile(smallYuv) + tarnel_test::readFile(largeYuv)));
    EXPECT_TRUE(decoded.messages.errors.empty());
}

// After a flush the element decodes as a fresh instance: the stream from
// its start gives what a decode of the whole file gives.
// A flush (a seek) starts the stream afresh on the same library instance:
// the pictures are the tool's; the audio too from its second Layer II frame
// on (the instance's audio decoder goes on from what it held).
TEST(Decode, FlushKeepsTheInstanceAndStartsTheStreamAfresh) {
    std::string file = pack("bframes", {"--video", fixture("video/mpeg4_352x288.m4v"), "--audio",
                                        fixture("audio/mp2_16k.mp2"), "--codec", "mp2"});
    std::vector<Bytes> packets = filePackets(file);
    DecoderHarness decoder;
    for (size_t i = 0; i < 17; ++i) ASSERT_EQ(decoder.push(packets[i]), GST_FLOW_OK);
    EXPECT_FALSE(decoder.take().video.empty());
    decoder.flush();
    for (const Bytes& packet : packets) ASSERT_EQ(decoder.push(packet), GST_FLOW_OK);
    decoder.endOfStream();
    Decoded decoded = decoder.take();
    EXPECT_EQ(tarnel_test::md5Hex(decoded.video), toolChecksums(file).video);
    const std::string audio = tarnel_test::scratchDir() + "/audio.raw";
    ASSERT_EQ(tarnel_test::runTool({"decode", "-q", file, "-a", audio}).exitCode, 0);
    const std::string tool = tarnel_test::readFile(audio);
    constexpr size_t kFrameBytes = 1152 * 2;
    ASSERT_EQ(decoded.audio.size(), tool.size());
    ASSERT_GT(tool.size(), kFrameBytes);
    EXPECT_EQ(decoded.audio.substr(kFrameBytes), tool.substr(kFrameBytes));
    ASSERT_FALSE(decoded.picturePts.empty());
    EXPECT_EQ(decoded.picturePts[0], 0u);
}

struct TimingCase {
    const char* stream;     // a fixture elementary stream
    const char* framerate;  // in the caps
    const char* packRate;   // what tarnel pack needs when the VOL fixes none; only the tags follow it
};

void PrintTo(const TimingCase& test, std::ostream* os) { *os << test.stream; }

class PictureTiming : public testing::TestWithParam<TimingCase> {};

// Pictures are timed by their VOPs, as ffmpeg times them; the caps rate is
// the VOL's, or the step the pictures show, or 0/1 for a variable rate.
TEST_P(PictureTiming, TimesAreTheVopsAndTheCapsRateTheStreams) {
    std::vector<std::string> rate;
    if (*GetParam().packRate) rate = {"--fps", GetParam().packRate};
    std::string file = tarnel_test::packFixture(std::string("video/") + GetParam().stream + ".m4v", "", "", rate);
    Decoded decoded = decodePackets(filePackets(file));
    ASSERT_EQ(decoded.videoCaps.size(), 1u);
    EXPECT_NE(decoded.videoCaps[0].find(std::string("framerate=(fraction)") + GetParam().framerate), std::string::npos)
        << decoded.videoCaps[0];
    EXPECT_EQ(decoded.picturePts, fixturePictureTimes(GetParam().stream));
    EXPECT_EQ(tarnel_test::md5Hex(decoded.video), toolChecksums(file).video);
}

INSTANTIATE_TEST_SUITE_P(Streams, PictureTiming,
                         testing::Values(TimingCase{"mpeg4_176x144_30000_1001", "30000/1001", "30000/1001"},
                                         TimingCase{"mpeg4_176x144_vfr", "0/1", "25"},
                                         TimingCase{"mpeg4_352x288", "25/1", ""}),
                         [](const auto& info) { return std::string(info.param.stream); });

// After the packets a damage took (the parser marks the next one
// DISCONT), timestamps leave the gap and both pads mark it; with
// millisecond tags the audio resumes at its tags, with index tags at the
// next picture. By default no picture comes before the next I-VOP.
TEST(Decode, DamageLeavesAGapAndWaitsForTheNextIntraPicture) {
    std::vector<Bytes> packets = filePackets(sample("g721"));  // tags are milliseconds, one picture a packet
    constexpr size_t kLostFrom = 30, kLostTo = 45;
    // The first packet after the gap with an I-VOP.
    size_t intra = 0;
    tarnel::PictureTracker tracker;
    for (size_t i = 0; i < packets.size() && !intra; ++i) {
        tarnel::PacketHeader header = tarnel::parsePacketHeader(packets[i].data());
        const uint8_t* video = packets[i].data() + header.videoOffset();
        tarnel::m4v::PayloadScan scan = tracker.scan(video, size_t(header.videoLength));
        tracker.yieldsPicture(scan, video);
        for (const tarnel::m4v::Vop& vop : scan.vops)
            if (i >= kLostTo && vop.type == tarnel::m4v::VopType::I) intra = i;
    }
    ASSERT_GT(intra, kLostTo);
    for (const char* tagUnit : {"index", "ms"}) {
        for (bool wait : {true, false}) {
            SCOPED_TRACE(std::string(tagUnit) + (wait ? " waiting" : " not waiting"));
            DecoderSettings settings;
            settings.tagUnit = tagUnit;
            settings.waitForIntra = wait;
            DecoderHarness decoder(settings);
            for (size_t i = 0; i < packets.size(); ++i)
                if (i < kLostFrom || i >= kLostTo) {
                    ASSERT_EQ(decoder.push(packets[i], i == kLostTo), GST_FLOW_OK);
                }
            decoder.endOfStream();
            Decoded decoded = decoder.take();
            const size_t firstAfter = kLostFrom;  // index of the first picture after the gap
            ASSERT_GT(decoded.picturePts.size(), firstAfter);
            EXPECT_TRUE(decoded.pictureDisconts[firstAfter]);
            // The first picture after the damage: the next I-VOP's, or that of the packet after the gap.
            const size_t resumed = wait ? intra : kLostTo;
            EXPECT_EQ(decoded.picturePts[firstAfter], resumed * 40 * GST_MSECOND);
            EXPECT_EQ(decoded.picturePts.size(), packets.size() - (resumed - kLostFrom));
            size_t audioAfter = 0;
            while (audioAfter < decoded.audioDisconts.size() && !decoded.audioDisconts[audioAfter]) ++audioAfter;
            ASSERT_LT(audioAfter, decoded.audioPts.size());
            EXPECT_NEAR(double(decoded.audioPts[audioAfter]), double(45 * 40 * GST_MSECOND), double(40 * GST_MSECOND));
        }
    }
}

// A joined file whose millisecond tags start over: video and audio both
// go on from where they were, marked DISCONT, still together.
TEST(Decode, JoinedFileKeepsVideoAndAudioTogether) {
    std::vector<Bytes> packets = filePackets(sample("g721"));
    std::vector<Bytes> joinedPackets = packets;
    joinedPackets.insert(joinedPackets.end(), packets.begin(), packets.end());
    DecoderHarness decoder({0, 0, "ms"});
    for (const Bytes& packet : joinedPackets) ASSERT_EQ(decoder.push(packet), GST_FLOW_OK);
    decoder.endOfStream();
    Decoded decoded = decoder.take();
    ASSERT_EQ(decoded.picturePts.size(), 200u);
    for (size_t i = 1; i < decoded.picturePts.size(); ++i)
        ASSERT_GT(decoded.picturePts[i], decoded.picturePts[i - 1]) << "picture " << i;
    EXPECT_TRUE(decoded.pictureDisconts[100]);
    size_t audioAfter = 1;
    while (audioAfter < decoded.audioDisconts.size() && !decoded.audioDisconts[audioAfter]) ++audioAfter;
    ASSERT_LT(audioAfter, decoded.audioPts.size());
    EXPECT_NEAR(double(decoded.audioPts[audioAfter]), double(decoded.picturePts[100]), double(40 * GST_MSECOND));
}

// QoS: pictures ending before the sink's earliest time are decoded but
// not pushed, and counted; with qos off all come out.
TEST(Decode, QosDropsLatePictures) {
    std::vector<Bytes> packets = filePackets(sample("mp2"));
    for (bool qos : {true, false}) {
        SCOPED_TRACE(qos ? "qos" : "no qos");
        DecoderSettings settings;
        settings.qos = qos;
        DecoderHarness decoder(settings);
        for (size_t i = 0; i < 20; ++i) ASSERT_EQ(decoder.push(packets[i]), GST_FLOW_OK);
        // The sink is 1 s behind at the picture of 0.76 s: all up to 1.76 s are late.
        ASSERT_TRUE(decoder.sendUpstream("video", gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 1.0, GST_SECOND,
                                                                    760 * GST_MSECOND)));
        for (size_t i = 20; i < packets.size(); ++i) ASSERT_EQ(decoder.push(packets[i]), GST_FLOW_OK);
        decoder.endOfStream();
        guint64 dropped = 0;
        g_object_get(decoder.element(), "dropped-pictures", &dropped, nullptr);
        Decoded decoded = decoder.take();
        // Pictures 20..42 end before 1.76 s; 43 ends there.
        EXPECT_EQ(dropped, qos ? 23u : 0u);
        EXPECT_EQ(decoded.picturePts.size(), 100u - dropped);
        if (qos) {
            EXPECT_EQ(decoded.picturePts[20], 43 * 40 * GST_MSECOND);
        }
        EXPECT_EQ(tarnel_test::md5Hex(decoded.audio), toolChecksums(sample("mp2")).audio);
    }
}

// More rejected packets in a row than max-errors stop the stream with an
// error; fewer only warn.
TEST(Decode, MaxErrorsStopsAfterTooManyRejectedPacketsInARow) {
    std::vector<Bytes> packets = filePackets(sample("mulaw"));
    std::vector<Bytes> input(packets.begin(), packets.begin() + 5);
    for (int i = 0; i < 4; ++i) input.push_back(Bytes(10, 0));  // shorter than a header
    input.insert(input.end(), packets.begin() + 5, packets.end());
    for (int maxErrors : {3, 4, -1}) {
        SCOPED_TRACE(maxErrors);
        DecoderSettings settings;
        settings.maxErrors = maxErrors;
        Decoded decoded = decodePackets(input, settings);
        const bool stops = maxErrors == 3;
        EXPECT_EQ(decoded.lastFlow, stops ? GST_FLOW_ERROR : GST_FLOW_OK);
        EXPECT_EQ(decoded.messages.errors.size(), stops ? 1u : 0u);
        EXPECT_EQ(decoded.messages.warnings.size(), stops ? 3u : 4u);
    }
}

// The stream layer's loss rule, as decode counts it: after packets lost
// (the tags skip them) the pictures until the next I-VOP are marked
// corrupted; a break that lost nothing (the tags go on) marks none.
TEST(Decode, PicturesAfterALossAreMarkedCorruptedUntilTheNextIntraPicture) {
    std::vector<Bytes> packets = filePackets(sample("mulaw"));  // I-VOPs at packets 0, 25, 50, 75
    struct Case {
        size_t lostFrom, lostTo;  // packets [lostFrom, lostTo) are not pushed; lostTo comes with DISCONT
        size_t corrupted;         // pictures marked
    };
    for (const Case& test : {Case{30, 40, 10}, Case{30, 30, 0}}) {
        SCOPED_TRACE(test.lostTo - test.lostFrom);
        DecoderSettings settings;
        settings.waitForIntra = false;
        DecoderHarness decoder(settings);
        for (size_t i = 0; i < packets.size(); ++i)
            if (i < test.lostFrom || i >= test.lostTo) {
                ASSERT_EQ(decoder.push(packets[i], i == test.lostTo), GST_FLOW_OK);
            }
        decoder.endOfStream();
        Decoded decoded = decoder.take();
        std::vector<bool> expected(decoded.picturePts.size(), false);
        for (size_t picture = test.lostFrom; picture < test.lostFrom + test.corrupted; ++picture) expected[picture] = true;
        EXPECT_EQ(decoded.pictureCorrupted, expected);
    }
}

// Noise over a VOP in an intact packet: where the decoder gives up inside
// it, that picture and those after it up to the next I-VOP are marked, the
// pictures tarnel frames marks corrupted.
TEST(Decode, PicturesFromDamagedVideoAreMarkedAsTheToolMarksThem) {
    std::vector<Bytes> packets = filePackets(sample("mulaw"));  // I-VOPs at packets 0, 25, 50, 75
    Bytes& damaged = packets[30];
    const tarnel::PacketHeader header = tarnel::parsePacketHeader(damaged.data());
    const size_t videoStart = kPacketHeaderBytes + size_t(header.leadingChunks) * header.chunkSize;
    uint32_t noise = 12345;
    for (size_t i = videoStart + header.videoLength / 3; i < videoStart + header.videoLength * 2 / 3; ++i)
        damaged[i] = uint8_t((noise = noise * 1103515245u + 12345u) >> 24);
    std::string file;
    for (const Bytes& packet : packets) file.append(packet.begin(), packet.end());
    const std::string path = scratchDir() + "/noise_over_vop.tpk";
    tarnel_test::writeFile(path, file);

    tarnel_test::ToolResult frames = runTool({"frames", path});
    ASSERT_EQ(frames.exitCode, 3) << frames.err;  // the damaged video is reported
    std::vector<bool> expected;
    std::istringstream rows(frames.out);
    std::string row;
    std::getline(rows, row);  // the header line
    while (std::getline(rows, row)) expected.push_back(row.substr(row.rfind(',') - 1, 1) == "1");
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);

    DecoderSettings settings;
    settings.waitForIntra = false;
    Decoded decoded = decodePackets(packets, settings);
    EXPECT_EQ(decoded.pictureCorrupted, expected);
}

// Latency: upstream's, plus one picture in a stream with B-pictures.
TEST(Decode, LatencyCountsTheBPictureDelay) {
    struct Case {
        const char* video;
        GstClockTime added;
    };
    for (const Case& test : {Case{"video/mpeg4_352x288.m4v", 40 * GST_MSECOND}, Case{"video/mpeg4_352x288_nob.m4v", 0}}) {
        SCOPED_TRACE(test.video);
        DecoderHarness decoder;
        std::vector<Bytes> packets = filePackets(tarnel_test::packFixture(test.video));
        for (size_t i = 0; i < 12; ++i) ASSERT_EQ(decoder.push(packets[i]), GST_FLOW_OK);
        EXPECT_EQ(decoder.latency("video", 100 * GST_MSECOND), 100 * GST_MSECOND + test.added);
    }
}

}  // namespace
}  // namespace tarnel_gst_test
