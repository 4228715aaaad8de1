// A VOL header may declare up to 8191 x 8191, and xvidcore allocates for
// whatever it declares. Such a header, sent to an instance of a smaller
// size, must not raise the memory the instance takes: the peak while hostile
// VOLs alternate with a fitting stream stays that of the fitting stream
// alone, and that is a few times the instance's own picture.
#include <gtest/gtest.h>

#include <md5.h>

#include <cstdio>

#include "robustness/alloc_harness.h"
#include "robustness/stream_packets.h"
#include "support/vol_writer.h"
#include "tarnel/tarnel.h"
#include "video/vol_scanner.h"

namespace {

struct Case {
    const char* stream;
    int32_t width, height;
};

// The first packet with its VOL declaring another size.
Bytes withVolSize(Bytes packet, int32_t width, int32_t height) {
    VolHeaderInfo vol;
    const size_t videoOffset = kPacketHeaderBytes + kMulawTrack.chunkBytes;
    EXPECT_TRUE(volFindNext(packet.data() + videoOffset, packet.size() - videoOffset, 0, &vol));
    const size_t widthBit = videoOffset * 8 + vol.widthBitOffset;
    putField13(packet, widthBit, static_cast<uint32_t>(width));
    putField13(packet, widthBit + 14, static_cast<uint32_t>(height));
    return packet;
}

// md5Hex without a heap block: into a string of 32 characters.
void md5Into(const uint8_t* data, size_t size, std::string* hex) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, size);
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        (*hex)[2 * i] = kDigits[digest[i] >> 4];
        (*hex)[2 * i + 1] = kDigits[digest[i] & 15];
    }
}

struct StreamRun {
    int64_t peakBytes = 0;  // above what was live before Create
    std::vector<std::string> md5s;
};

StreamRun decodeAll(const Case& c, const std::vector<Bytes>& packets) {
    Initial();
    // Every picture's checksum has its room before the count starts.
    StreamRun run;
    run.md5s.assign(packets.size(), std::string(32, '-'));
    const int64_t before = allocHarness::totalLiveBytes();
    allocHarness::resetPeak();
    const int32_t size[2] = {c.width, c.height};
    int32_t handle = -1;
    EXPECT_EQ(Create(&handle, size), 0);
    for (size_t i = 0; i < packets.size(); ++i) {
        DecodeOutput out;
        Decode(handle, packets[i].data(), static_cast<int32_t>(packets[i].size()), &out);
        md5Into(out.picture, static_cast<size_t>(out.pictureSize), &run.md5s[i]);
    }
    Release(handle);
    run.peakBytes = allocHarness::totalPeakBytes() - before;
    return run;
}

class MemoryBound : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryBound, HostileVolsTakeNoMoreThanTheFittingStream) {
    const Case& c = GetParam();
    const std::vector<Bytes> stream = streamPackets(c.stream, kMulawTrack, 4);
    ASSERT_EQ(stream.size(), 4u);
    const Bytes huge = withVolSize(stream[0], 8191, 8191);
    const Bytes large = withVolSize(stream[0], 4095, 4095);
    const Bytes oneTooWide = withVolSize(stream[0], c.width + 16, c.height);

    std::vector<Bytes> fitting, hostile;
    for (const Bytes* start : {&huge, &large, &oneTooWide}) {
        fitting.insert(fitting.end(), stream.begin(), stream.end());
        hostile.insert(hostile.end(), stream.begin(), stream.end());
        hostile.push_back(*start);  // a hostile stream, VOL and pictures
        hostile.insert(hostile.end(), stream.begin() + 1, stream.end());
    }
    fitting.insert(fitting.end(), stream.begin(), stream.end());
    hostile.insert(hostile.end(), stream.begin(), stream.end());

    const StreamRun fit = decodeAll(c, fitting);
    const StreamRun mixed = decodeAll(c, hostile);
    const int64_t picture = int64_t{c.width} * c.height * 3 / 2;
    const int64_t ownBuffers = kBitstreamBytes + kPictureBytes + kPcmBufferBytes;
    std::printf("%dx%d: peak %lld bytes with the fitting stream, %lld with hostile VOLs "
                "(instance buffers %lld, picture %lld)\n",
                c.width, c.height, static_cast<long long>(fit.peakBytes), static_cast<long long>(mixed.peakBytes),
                static_cast<long long>(ownBuffers), static_cast<long long>(picture));
    EXPECT_LE(mixed.peakBytes, fit.peakBytes);
    // xvidcore's reference pictures, with their edges, and its tables.
    EXPECT_LE(fit.peakBytes - ownBuffers, 16 * picture);

    // The hostile stream shows nothing; the fitting one resumes at its VOL.
    size_t position = 0;
    for (int round = 0; round < 3; ++round) {
        position += stream.size();
        for (size_t i = 0; i < stream.size(); ++i) {
            EXPECT_EQ(mixed.md5s[position + i], mixed.md5s[position - 1]) << "hostile picture " << i;
        }
        position += stream.size();
        for (size_t i = 0; i < stream.size(); ++i) {
            EXPECT_EQ(mixed.md5s[position + i], fit.md5s[i]) << "resumed picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MemoryBound,
                         ::testing::Values(Case{"xvid_352x288_nob", 352, 288},
                                           Case{"mpeg4_1280x720_nob", 1280, 720}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
