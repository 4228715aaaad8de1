// Every allocation that Create and Decode reach, made to fail in turn. Each
// failure has its documented outcome: Create returns -1 with the slot left
// empty, or (when only xvidcore's decoder could not be made) 0 with audio
// intact; a failed Layer II chunk gives 2304 bytes of silence; a failure
// inside xvidcore costs the packet's picture, never its audio, and the
// stream resumes at its next VOL and I-VOP. Nothing crashes and nothing of
// Tarnel's leaks; what xvidcore itself leaks is printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "robustness/alloc_harness.h"
#include "robustness/stream_packets.h"
#include "tarnel/tarnel.h"

namespace {

using allocHarness::Owner;

constexpr size_t kPackets = 4;
constexpr int32_t kSize[2] = {352, 288};
const char* const kStream = "xvid_352x288_nob";

struct Decoded {
    Bytes pcm;
    std::string pictureMd5;
};

Decoded decoded(const DecodeOutput& out) {
    if (out.picture == nullptr) return {};
    const auto* pcm = reinterpret_cast<const uint8_t*>(out.pcm);
    return {Bytes(pcm, pcm + out.pcmBytes), md5Hex(out.picture, static_cast<size_t>(out.pictureSize))};
}

// Decode alone, so that a failure armed around it hits the library only.
DecodeOutput decodeRecord(int32_t handle, const Bytes& packet) {
    DecodeOutput out;
    const int32_t result = Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
    EXPECT_EQ(result, 0);
    return out;
}

Decoded decodeOne(int32_t handle, const Bytes& packet) { return decoded(decodeRecord(handle, packet)); }

// What each packet gives on an instance that never runs short.
std::vector<Decoded> reference(const std::vector<Bytes>& packets) {
    int32_t handle = -1;
    EXPECT_EQ(Create(&handle, kSize), 0);
    std::vector<Decoded> decoded;
    for (const Bytes& packet : packets) decoded.push_back(decodeOne(handle, packet));
    Release(handle);
    return decoded;
}

// Live bytes of each owner, to compare before and after.
struct LiveBytes {
    int64_t tarnel, xvidcore;
    static LiveBytes now() {
        return {allocHarness::liveBytes(Owner::Tarnel), allocHarness::liveBytes(Owner::Xvidcore)};
    }
};

// xvidcore's leaks, by the operation and the failed call that caused them.
void noteXvidcoreLeak(const std::string& operation, int64_t failedCall, const LiveBytes& before) {
    const int64_t leaked = LiveBytes::now().xvidcore - before.xvidcore;
    if (leaked != 0) {
        std::printf("xvidcore leak: %s, failed call %lld: %lld bytes\n", operation.c_str(),
                    static_cast<long long>(failedCall), static_cast<long long>(leaked));
    }
}

class AllocationFailure : public ::testing::TestWithParam<AudioTrack> {
protected:
    static void SetUpTestSuite() {
        Initial();
        // Process-wide set-up (xvidcore's tables) happens once, before any sweep.
        int32_t handle = -1;
        ASSERT_EQ(Create(&handle, kSize), 0);
        Release(handle);
    }

    void SetUp() override {
        packets_ = streamPackets(kStream, GetParam(), kPackets);
        ASSERT_EQ(packets_.size(), kPackets);
        expected_ = reference(packets_);
        const std::vector<std::string> md5s = readFrameMd5s(std::string("video/") + kStream + ".framemd5");
        for (size_t i = 0; i < kPackets; ++i) ASSERT_EQ(expected_[i].pictureMd5, md5s[i]) << "packet " << i;
    }

    // An instance that has decoded the packets before `index`.
    int32_t instanceBefore(size_t index) {
        int32_t handle = -1;
        EXPECT_EQ(Create(&handle, kSize), 0);
        for (size_t i = 0; i < index; ++i) decodeOne(handle, packets_[i]);
        return handle;
    }

    void checkFailedPacket(int32_t handle, size_t index, const DecodeOutput& out, Owner owner) {
        const Decoded got = decoded(out);
        if (owner == Owner::Tarnel) {
            // Only the Layer II input queue allocates in Tarnel's Decode.
            ASSERT_EQ(GetParam().codec, kAudioCodecLayer2);
            EXPECT_EQ(got.pcm, Bytes(kLayer2ChunkSamples * 2, 0));
            EXPECT_EQ(got.pictureMd5, expected_[index].pictureMd5);
        } else {
            EXPECT_EQ(got.pcm, expected_[index].pcm);
            // A packet without video still works; then the stream resumes
            // at its next VOL and I-VOP.
            EXPECT_EQ(decodeRecord(handle, audioOnly()).pcmBytes, audioOnlyPcmBytes());
            EXPECT_EQ(decodeOne(handle, packets_[0]).pictureMd5, expected_[0].pictureMd5);
        }
    }

    // One chunk of the track's codec and no video.
    Bytes audioOnly() const {
        PacketPlan plan;
        plan.audioCodec = GetParam().codec;
        plan.chunkSize = GetParam().chunkBytes;
        plan.leading.push_back(Bytes(GetParam().chunkBytes, 0x55));
        return buildPacket(plan);
    }
    int32_t audioOnlyPcmBytes() const {
        return GetParam().codec == kAudioCodecLayer2 ? kLayer2ChunkSamples * 2 : GetParam().chunkBytes * 2;
    }

    std::vector<Bytes> packets_;
    std::vector<Decoded> expected_;
};

TEST_P(AllocationFailure, EveryAllocationOfCreate) {
    allocHarness::arm(0);
    int32_t handle = -1;
    ASSERT_EQ(Create(&handle, kSize), 0);
    const int64_t calls = allocHarness::calls();
    Release(handle);
    ASSERT_GT(calls, 0);

    int64_t xvidcoreCalls = 0;
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("failed call " + std::to_string(n));
        const LiveBytes before = LiveBytes::now();
        handle = -7;
        allocHarness::arm(n);
        const int32_t result = Create(&handle, kSize);
        allocHarness::disarm();
        ASSERT_TRUE(allocHarness::failed());
        if (allocHarness::failedOwner() == Owner::Tarnel) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(handle, -7);
            int32_t next = -1;
            ASSERT_EQ(Create(&next, kSize), 0);
            EXPECT_EQ(next, 0);  // the slot stayed empty
            Release(next);
        } else {
            // No video decoder yet: the audio is whole, and a decoder is made
            // at the first packet's video, which starts with the VOL.
            ASSERT_EQ(result, 0);
            ++xvidcoreCalls;
            for (size_t i = 0; i < kPackets; ++i) {
                const Decoded decoded = decodeOne(handle, packets_[i]);
                EXPECT_EQ(decoded.pcm, expected_[i].pcm) << "packet " << i;
                EXPECT_EQ(decoded.pictureMd5, expected_[i].pictureMd5) << "packet " << i;
            }
            Release(handle);
        }
        EXPECT_EQ(LiveBytes::now().tarnel, before.tarnel);
        noteXvidcoreLeak("Create", n, before);
    }
    std::printf("Create: %lld allocation calls, %lld of them xvidcore's\n", static_cast<long long>(calls),
                static_cast<long long>(xvidcoreCalls));
}

// Packet 0 holds the VOL and an I-VOP; packets 1 and 2 are P-VOPs.
TEST_P(AllocationFailure, EveryAllocationOfAPacket) {
    for (size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE("packet " + std::to_string(index));
        int32_t handle = instanceBefore(index);
        allocHarness::arm(0);
        decodeRecord(handle, packets_[index]);
        const int64_t calls = allocHarness::calls();
        Release(handle);
        int64_t xvidcoreCalls = 0;
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE("failed call " + std::to_string(n));
            const LiveBytes before = LiveBytes::now();
            handle = instanceBefore(index);
            allocHarness::arm(n);
            const DecodeOutput out = decodeRecord(handle, packets_[index]);
            allocHarness::disarm();
            ASSERT_TRUE(allocHarness::failed());
            checkFailedPacket(handle, index, out, allocHarness::failedOwner());
            if (allocHarness::failedOwner() == Owner::Xvidcore) ++xvidcoreCalls;
            Release(handle);
            EXPECT_EQ(LiveBytes::now().tarnel, before.tarnel);
            noteXvidcoreLeak(std::string(GetParam().name) + " packet " + std::to_string(index), n, before);
        }
        std::printf("%s packet %zu: %lld allocation calls, %lld of them xvidcore's\n", GetParam().name, index,
                    static_cast<long long>(calls), static_cast<long long>(xvidcoreCalls));
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, AllocationFailure, ::testing::Values(kMulawTrack, kLayer2Track),
                         [](const ::testing::TestParamInfo<AudioTrack>& info) { return std::string(info.param.name); });

}  // namespace
