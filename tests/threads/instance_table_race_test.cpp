// Create, Release, Cleanup and Initial racing on many threads: no slot is
// ever held by two owners at once, no more than 32 instances live, every
// instance decodes its own packets and clears its own buffer, and the
// table ends empty with nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/library_test.h"
#include "tarnel/tarnel.h"
#include "threads/heap_in_use.h"
#include "threads/start_gate.h"

namespace {

constexpr int kThreads = 40;  // more than there are slots
constexpr int kHeldPerThread = 2;
constexpr int kCycles = 8;
const int32_t kSmallPicture[2] = {16, 16};

// A packet that only its thread sends: one chunk of a codec chosen by the
// thread, its bytes and its tag drawn from the thread's number.
Bytes probePacket(int thread) {
    const uint8_t codecs[] = {kAudioCodecMulaw, kAudioCodecG721, kAudioCodecLayer2};
    const uint16_t chunkBytes[] = {160, kG721ChunkAudioBytes, kLayer2ChunkAudioBytes};
    PacketPlan plan;
    plan.tag = 0x7000u + static_cast<uint32_t>(thread);
    plan.audioCodec = codecs[thread % 3];
    plan.chunkSize = chunkBytes[thread % 3];
    plan.leading.push_back(Bytes(plan.chunkSize, static_cast<uint8_t>(0x11 * (thread % 15) + thread / 15)));
    return buildPacket(plan);
}

// Runs the race once to let threads, arenas and caches settle, then again,
// and expects the heap to hold no more than before the second run.
void expectNoLeak(const std::function<void()>& race) {
    keepHeapCountsComparable();
    race();
    const size_t before = heapBytesInUse();
    race();
    const size_t after = heapBytesInUse();
    EXPECT_LE(after, before + kHeapSlackBytes) << "before " << before << ", after " << after;
}

// The table is empty: it hands out 0..31 in order and then refuses.
void expectTableEmpty() {
    for (int32_t expected = 0; expected < kMaxDecoders; ++expected) {
        int32_t handle = -1;
        ASSERT_EQ(Create(&handle, kSmallPicture), kTarnelOk);
        EXPECT_EQ(handle, expected);
    }
    int32_t handle = -1;
    EXPECT_EQ(Create(&handle, kSmallPicture), kTarnelError);
    Cleanup();
}

class InstanceTableRace : public LibraryTest {};

}  // namespace

TEST_F(InstanceTableRace, OwnHandlesAreNeverSharedOrExceededAndDecodeTheirOwnPackets) {
    std::vector<Bytes> probes;
    std::vector<Samples> expectedPcm;
    for (int t = 0; t < kThreads; ++t) {
        probes.push_back(probePacket(t));
        const int32_t handle = create(16, 16);
        expectedPcm.push_back(decodePcm(handle, probes.back()));
        ASSERT_FALSE(expectedPcm.back().empty()) << t;
        Release(handle);
    }

    std::atomic<int> owners[kMaxDecoders];
    for (std::atomic<int>& owner : owners) owner = -1;
    std::atomic<int> live{0}, mostLive{0}, badHandles{0}, sharedSlots{0}, wrongOutputs{0}, refusals{0};
    const auto race = [&] {
        StartGate gate(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                gate.arriveAndWait();
                for (int cycle = 0; cycle < kCycles; ++cycle) {
                    std::vector<int32_t> held;
                    for (int i = 0; i < kHeldPerThread; ++i) {
                        int32_t handle = -1;
                        if (Create(&handle, kSmallPicture) != kTarnelOk) {
                            ++refusals;
                            continue;
                        }
                        if (handle < 0 || handle >= kMaxDecoders) {
                            ++badHandles;
                            continue;
                        }
                        if (owners[handle].exchange(t) != -1) ++sharedSlots;
                        const int nowLive = ++live;
                        for (int most = mostLive; nowLive > most && !mostLive.compare_exchange_weak(most, nowLive);) {
                        }
                        held.push_back(handle);
                    }
                    for (int32_t handle : held) {
                        DecodeOutput out;
                        const Bytes& probe = probes[t];
                        if (Decode(handle, probe.data(), static_cast<int32_t>(probe.size()), &out) != kTarnelOk ||
                            out.tag != 0x7000u + static_cast<uint32_t>(t) ||
                            Samples(out.pcm, out.pcm + out.pcmBytes / 2) != expectedPcm[t] ||
                            ClearBuf(handle) != kTarnelOk)
                            ++wrongOutputs;
                    }
                    for (int32_t handle : held) {
                        int expectedOwner = t;
                        if (!owners[handle].compare_exchange_strong(expectedOwner, -1)) ++sharedSlots;
                        --live;
                        Release(handle);
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    };
    expectNoLeak(race);

    EXPECT_EQ(badHandles, 0);
    EXPECT_EQ(sharedSlots, 0);
    EXPECT_EQ(wrongOutputs, 0);
    EXPECT_LE(mostLive, kMaxDecoders);
    EXPECT_EQ(live, 0);
    RecordProperty("most_live", mostLive.load());
    RecordProperty("refused_creates", refusals.load());
    expectTableEmpty();
}

// Cleanup and Release of arbitrary handles race Create and Initial; nobody
// uses the handles, so no call is on an instance being released.
TEST_F(InstanceTableRace, CleanupAndReleaseRacingCreateAndInitialLeaveATableThatWorks) {
    constexpr int kCreators = 6;
    const auto race = [&] {
        StartGate gate(kCreators + 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < kCreators; ++t) {
            threads.emplace_back([&] {
                gate.arriveAndWait();
                for (int cycle = 0; cycle < kCycles * 2; ++cycle) {
                    EXPECT_EQ(Initial(), 0);
                    int32_t handle = -1;
                    const int32_t result = Create(&handle, kSmallPicture);
                    EXPECT_TRUE(result == kTarnelOk || result == kTarnelError) << result;
                }
            });
        }
        threads.emplace_back([&] {
            gate.arriveAndWait();
            for (int cycle = 0; cycle < kCycles * 4; ++cycle) Cleanup();
        });
        threads.emplace_back([&] {
            gate.arriveAndWait();
            for (int cycle = 0; cycle < kCycles * 4; ++cycle) Release(cycle % kMaxDecoders);
        });
        for (std::thread& thread : threads) thread.join();
        Cleanup();
    };
    expectNoLeak(race);
    expectTableEmpty();
}
