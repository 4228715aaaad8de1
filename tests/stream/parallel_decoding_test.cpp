// The parallel driver against one instance in file order: every step, its
// picture and PCM, the counts, and the callbacks and reader reports in
// their places, on B-picture, packed, long-GOP, damaged, size-change and
// audio streams, cut into parts of every size down to one GOP, with the
// pictures held ahead of the caller limited down to none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/parallel_decoding.h"
#include "stream/stream_decoding.h"
#include "support/packets.h"

namespace {

using tarnel::PictureSize;

// One video-only packet per coded picture of each stream, in turn.
Bytes packetsOf(const std::vector<std::string>& streams) {
    Bytes file;
    uint32_t tag = 0;
    for (const std::string& stream : streams)
        for (const Bytes& coded : readPictures(stream)) {
            Bytes packet = tarnel::videoOnlyPacket(coded, tag++);
            file.insert(file.end(), packet.begin(), packet.end());
        }
    return file;
}

// As packetsOf, with the stream headers (VOS, VO, VOL, user data) only in
// the first packet, as a camera that sends them once records: a part that
// starts later must be given them.
Bytes packetsWithOneVol(const std::string& stream) {
    Bytes file;
    uint32_t tag = 0;
    for (Bytes coded : readPictures(stream)) {
        if (tag > 0) {
            for (size_t offset : tarnel::m4v::findStartCodes(coded.data(), coded.size())) {
                const uint8_t code = coded[offset + 3];
                if (code == tarnel::m4v::kVopStartCode || code == tarnel::m4v::kGovStartCode) {
                    coded.erase(coded.begin(), coded.begin() + ptrdiff_t(offset));
                    break;
                }
            }
        }
        Bytes packet = tarnel::videoOnlyPacket(coded, tag++);
        file.insert(file.end(), packet.begin(), packet.end());
    }
    return file;
}

Bytes sample(const std::string& codec) {
    return readFixture("../../samples/sample_352x288_" + codec + ".tpk");
}

// Garbage over `length` bytes from the first packet that starts `at` of
// the way through the file or later, its header included.
Bytes damaged(Bytes file, double at, size_t length) {
    size_t start = 0;
    while (start + kPacketHeaderBytes <= file.size() && start < size_t(double(file.size()) * at))
        start += tarnel::parsePacketHeader(file.data() + start).length;
    for (size_t i = start; i < start + length && i < file.size(); ++i) file[i] = uint8_t(0xA5 ^ i);
    return file;
}

// Everything a front end can see of a decoding, as text lines.
struct Transcript {
    std::vector<std::string> lines;
    std::string error;
    size_t packets = 0;
    size_t videoBeforeVol = 0;
    size_t pictures = 0;
};

struct Layout {
    unsigned threads = 1;  // 1: StreamDecoding
    size_t partBytes = 1;
    size_t aheadBytes = 0;
    std::optional<PictureSize> size;
    tarnel::ReadMode mode = tarnel::ReadMode::Recover;
};

std::string timeText(const std::optional<tarnel::StreamTime>& time) {
    return time ? std::to_string(time->ticks) + "/" + std::to_string(time->resolution) : "-";
}

Transcript transcribe(const std::string& path, const Layout& run) {
    Transcript transcript;
    tarnel::PacketReader reader(path, run.mode);
    std::unique_ptr<tarnel::PacketStreamDecoding> decoding;
    reader.onDamage = [&](const tarnel::DamagedRange& range) {
        auto note = [&transcript, range] {
            transcript.lines.push_back("damage " + std::to_string(range.offset) + "+" + std::to_string(range.length));
        };
        if (decoding) decoding->defer(note);
        else note();
    };
    auto first = std::make_shared<tarnel::Packet>();
    EXPECT_TRUE(reader.next(*first));
    tarnel::StreamDecodingOptions options;
    options.name = path;
    options.size = run.size;
    options.onVol = [&](const tarnel::m4v::VolHeader& vol, const tarnel::Packet& packet) {
        transcript.lines.push_back("vol " + std::to_string(vol.width) + "x" + std::to_string(vol.height) + " at " +
                                   std::to_string(packet.index));
    };
    options.onPictureSize = [&](PictureSize size, const std::optional<tarnel::m4v::VolHeader>&, size_t packet) {
        transcript.lines.push_back("size " + size.text() + " from " + std::to_string(packet));
    };
    auto read = [&](tarnel::Packet& packet) { return reader.next(packet); };
    if (run.threads == 1) {
        decoding = std::make_unique<tarnel::StreamDecoding>(read, first, options);
    } else {
        tarnel::ParallelDecodingOptions parallel;
        parallel.threads = run.threads;
        parallel.partBytes = run.partBytes;
        parallel.aheadBytes = run.aheadBytes;
        decoding = std::make_unique<tarnel::ParallelStreamDecoding>(read, first, options, parallel);
    }
    tarnel::DecodedStep step;
    try {
        while (decoding->next(step)) {
            std::string line = std::to_string(step.index) + (step.packet ? " packet" : " flush") +
                               (step.rejected ? " rejected" : "") + " tag " + std::to_string(step.output.tag);
            if (step.newPicture) {
                ++transcript.pictures;
                line += " picture " + md5Hex(step.output.picture, size_t(step.output.pictureSize)) + " at " +
                        timeText(step.time) + " for " + timeText(step.duration);
            }
            if (step.output.pcmBytes) {
                const auto* pcm = reinterpret_cast<const uint8_t*>(step.output.pcm);
                line += " pcm " + md5Hex(pcm, size_t(step.output.pcmBytes));
            }
            line += " size " + decoding->pictureSize().text() + " count " + std::to_string(decoding->packets());
            transcript.lines.push_back(line);
        }
    } catch (const std::exception& error) {
        transcript.error = error.what();
    }
    transcript.packets = decoding->packets();
    transcript.videoBeforeVol = decoding->videoBeforeVol();
    return transcript;
}

struct Case {
    const char* name;
    Bytes (*file)();
    std::optional<PictureSize> size;
    tarnel::ReadMode mode;
    bool damage = false;
};

const Case kCases[] = {
    {"b_pictures", [] { return packetsOf({"mpeg4_352x288"}); }, std::nullopt, tarnel::ReadMode::Recover},
    {"packed_b_pictures", [] { return packetsOf({"xvid_352x288"}); }, std::nullopt, tarnel::ReadMode::Recover},
    {"no_b_pictures", [] { return packetsOf({"xvid_352x288_nob", "mpeg4_352x288_nob"}); }, std::nullopt,
     tarnel::ReadMode::Recover},
    {"b_pictures_one_vol", [] { return packetsWithOneVol("mpeg4_352x288"); }, std::nullopt,
     tarnel::ReadMode::Recover},
    {"packed_b_pictures_one_vol", [] { return packetsWithOneVol("xvid_352x288"); }, std::nullopt,
     tarnel::ReadMode::Recover},
    {"no_b_pictures_one_vol", [] { return packetsWithOneVol("xvid_352x288_nob"); }, std::nullopt,
     tarnel::ReadMode::Recover},
    {"long_gop", [] { return packetsOf({"xvid_176x144_long_gop"}); }, std::nullopt, tarnel::ReadMode::Recover},
    {"size_changes", [] { return packetsOf({"xvid_352x288", "mpeg4_176x144_30000_1001", "xvid_352x288"}); },
     std::nullopt, tarnel::ReadMode::Recover},
    {"size_given", [] { return packetsOf({"mpeg4_176x144_vfr", "mpeg4_176x144_30000_1001"}); },
     PictureSize{352, 288}, tarnel::ReadMode::Recover},
    {"mulaw_audio", [] { return sample("mulaw"); }, std::nullopt, tarnel::ReadMode::Recover},
    {"g721_audio", [] { return sample("g721"); }, std::nullopt, tarnel::ReadMode::Recover},
    {"mp2_audio_damaged", [] { return damaged(sample("mp2"), 0.4, 3000); }, std::nullopt,
     tarnel::ReadMode::Recover, true},
    {"b_pictures_damaged", [] { return damaged(packetsOf({"mpeg4_176x144_30000_1001"}), 0.5, 700); },
     std::nullopt, tarnel::ReadMode::Recover, true},
    {"damaged_strict", [] { return damaged(packetsOf({"xvid_176x144_long_gop"}), 0.7, 300); }, std::nullopt,
     tarnel::ReadMode::Strict, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParallelDecoding : public testing::TestWithParam<Case> {};

TEST_P(ParallelDecoding, GivesWhatOneInstanceGivesForAnyThreadsPartsAndLookahead) {
    const Case& c = GetParam();
    const std::string path = writeTempFile(std::string("parallel_") + c.name + ".tpk", c.file());
    Layout one;
    one.size = c.size;
    one.mode = c.mode;
    const Transcript expected = transcribe(path, one);
    ASSERT_GT(expected.pictures, 0u);
    if (c.damage) {
        const bool reported = std::any_of(expected.lines.begin(), expected.lines.end(),
                                          [](const std::string& line) { return line.rfind("damage", 0) == 0; });
        EXPECT_TRUE(c.mode == tarnel::ReadMode::Strict ? !expected.error.empty() : reported);
    }

    struct Shape {
        unsigned threads;
        size_t partBytes;
        size_t aheadBytes;
    };
    // Parts of one GOP and of several; lookahead of none (only the part the
    // caller waits on goes on), of a few pictures, and the default.
    const Shape shapes[] = {{2, 1, 0}, {3, 1, 1}, {8, 1, 200000}, {4, 40000, 0}, {16, 1, 0}};
    for (const Shape& shape : shapes) {
        Layout parallel = one;
        parallel.threads = shape.threads;
        parallel.partBytes = shape.partBytes;
        parallel.aheadBytes = shape.aheadBytes;
        SCOPED_TRACE(std::to_string(shape.threads) + " threads, parts of " + std::to_string(shape.partBytes) +
                     " bytes, " + std::to_string(shape.aheadBytes) + " bytes ahead");
        const Transcript got = transcribe(path, parallel);
        EXPECT_EQ(got.lines, expected.lines);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(got.packets, expected.packets);
        EXPECT_EQ(got.videoBeforeVol, expected.videoBeforeVol);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ParallelDecoding, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelDecodingTest, StrictDamageEndsWithTheErrorAfterThePicturesBeforeIt) {
    const std::string path =
        writeTempFile("parallel_strict.tpk", damaged(packetsOf({"mpeg4_352x288", "mpeg4_352x288"}), 0.6, 200));
    Layout run;
    run.mode = tarnel::ReadMode::Strict;
    run.threads = 4;
    const Transcript got = transcribe(path, run);
    EXPECT_NE(got.error.find("packet"), std::string::npos) << got.error;
    EXPECT_GT(got.pictures, 25u);  // the first stream's pictures and some of the second's
}

TEST(ParallelDecodingTest, StopsCleanlyWhenTheCallerLeavesEarly) {
    const std::string path = writeTempFile("parallel_early.tpk", packetsOf({"xvid_176x144_long_gop"}));
    for (size_t steps : {0, 1, 5, 160}) {
        tarnel::PacketReader reader(path);
        auto first = std::make_shared<tarnel::Packet>();
        ASSERT_TRUE(reader.next(*first));
        tarnel::ParallelDecodingOptions parallel;
        parallel.threads = 4;
        parallel.partBytes = 1;
        tarnel::ParallelStreamDecoding decoding([&](tarnel::Packet& packet) { return reader.next(packet); }, first,
                                                {}, parallel);
        tarnel::DecodedStep step;
        for (size_t i = 0; i < steps; ++i) ASSERT_TRUE(decoding.next(step));
        EXPECT_EQ(decoding.packets(), steps);
    }
}

// Runs `body` on a thread of its own. A run not done within `limit` has
// hung: the test fails with `what`, and the process ends there, as the hung
// threads can be neither joined nor left behind.
void failIfHung(std::chrono::seconds limit, const std::string& what, const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << ": not done after " << limit.count() << " s, a deadlock";
        std::_Exit(EXIT_FAILURE);
    }
    runner.join();
    done.get();
}

// Instances of other decodings that leave `free` of the library's table.
std::vector<std::unique_ptr<tarnel::LibraryDecoder>> instancesLeaving(size_t free) {
    std::vector<std::unique_ptr<tarnel::LibraryDecoder>> others;
    for (size_t i = 0; i + free < size_t(kMaxDecoders); ++i)
        others.push_back(std::make_unique<tarnel::LibraryDecoder>(PictureSize{0, 0}));
    return others;
}

// Short GOPs make many parts, and the size change new instances.
std::string fullTableStream() {
    return writeTempFile("parallel_full_table.tpk", packetsOf({"mpeg4_176x144_30000_1001", "xvid_352x288_nob"}));
}

// With the instance table nearly full of other decodings' instances, the
// workers that get one decode every part, through size changes, while
// those that get none stop. Many short runs, with the pictures held ahead
// of the caller limited to none, so that the parts the workers without an
// instance leave meet every order of the others' progress.
TEST(ParallelDecodingTest, WorkersWithoutAnInstanceLeaveTheirPartsToTheOthers) {
    const std::string path = fullTableStream();
    const Transcript expected = transcribe(path, Layout{});
    for (int round = 0; round < 3; ++round)
        for (unsigned threads : {8u, 16u})
            for (size_t free : {2, 3, 5}) {
                const auto others = instancesLeaving(free);
                Layout layout;
                layout.threads = threads;
                layout.aheadBytes = 1;
                const std::string run = std::to_string(threads) + " threads, " + std::to_string(free) +
                                        " instances free, round " + std::to_string(round);
                SCOPED_TRACE(run);
                Transcript got;
                failIfHung(std::chrono::seconds(60), run, [&] { got = transcribe(path, layout); });
                EXPECT_EQ(got.lines, expected.lines);
                EXPECT_EQ(got.error, expected.error);
            }
}

// The one instance free goes to the reading thread: no worker gets one,
// and the decoding ends with the library's error where the first picture
// was due, after what one instance gives before it.
TEST(ParallelDecodingTest, NoWorkerWithAnInstanceEndsWithTheLibrarysError) {
    const std::string path = fullTableStream();
    const Transcript expected = transcribe(path, Layout{});
    const auto others = instancesLeaving(1);
    Layout layout;
    layout.threads = 4;
    Transcript got;
    failIfHung(std::chrono::seconds(60), "no instance for any worker", [&] { got = transcribe(path, layout); });
    EXPECT_NE(got.error.find("instances are in use"), std::string::npos) << got.error;
    ASSERT_LT(got.lines.size(), expected.lines.size());
    EXPECT_TRUE(std::equal(got.lines.begin(), got.lines.end(), expected.lines.begin()));
    EXPECT_EQ(got.pictures, 0u);
}

TEST(ParallelDecodingTest, ThreadsAskedForAreTheCpusAllowedAndFitTheInstanceTable) {
    EXPECT_GE(tarnel::availableCpus(), 1u);
    EXPECT_EQ(tarnel::decodingThreads(0), std::min(tarnel::availableCpus(), unsigned(kMaxDecoders / 2)));
    EXPECT_EQ(tarnel::decodingThreads(3), 3u);
    EXPECT_EQ(tarnel::decodingThreads(1000), unsigned(kMaxDecoders / 2));
}

}  // namespace
