// How decoding scales over threads: N instances, each decoding its own copy
// of a stream on its own thread, against one instance on one thread.
//   build/bench/tarnel_scaling_bench [seconds per measurement, default 1]
//                                     [measurements per figure, default 3]
// For each stream it prints the aggregate packets per second at N = 1, 2,
// 4, ... up to the cores this process may run on (taskset limits them),
// then at the cores and at 32 instances: the best of the measurements, the
// speedup over N = 1 and the efficiency, speedup / N with N capped at the
// cores, against the target of 0.8. The first rows time a control step
// that uses no library and no memory, so they show what the machine itself
// allows at the moment; "vs control" is a stream's speedup over the
// control's at the same N. Exits 0 whatever it measures.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/packets.h"
#include "tarnel/tarnel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
    const char* name;
    const char* video;  // under video/, or null for audio only
    const char* audio;  // under audio/
    uint8_t codec;
    uint16_t chunkBytes;
    int chunksPerPacket;  // all ahead of the video
    int32_t width, height;
};

const Workload kWorkloads[] = {
    {"mu-law, 2 x 160 bytes", nullptr, "mulaw_8k.ulaw", kAudioCodecMulaw, 160, 2, 352, 288},
    {"G.721, 2 x 160 bytes", nullptr, "g721_sine440.g726", kAudioCodecG721, 160, 2, 352, 288},
    {"Layer II, 1 frame", nullptr, "mp2_16k.mp2", kAudioCodecLayer2, 144, 1, 352, 288},
    {"CIF video + G.721", "xvid_352x288_nob", "g721_sine440.g726", kAudioCodecG721, 160, 2, 352, 288},
    {"720p video + mu-law", "mpeg4_1280x720_nob", "mulaw_8k.ulaw", kAudioCodecMulaw, 320, 1, 1280, 720},
};

// One packet per coded picture, or per chunksPerPacket chunks for audio
// only, until the video or the audio runs out.
std::vector<Bytes> packetsOf(const Workload& w) {
    std::vector<Bytes> pictures;
    if (w.video != nullptr) {
        pictures = readPictures(w.video);
    }
    const Bytes audio = readFixture(std::string("audio/") + w.audio);
    const size_t audioPerPacket = static_cast<size_t>(w.chunksPerPacket) * w.chunkBytes;
    std::vector<Bytes> packets;
    for (size_t i = 0; (i + 1) * audioPerPacket <= audio.size(); ++i) {
        if (w.video != nullptr && i == pictures.size()) break;
        PacketPlan plan;
        plan.tag = static_cast<uint32_t>(i);
        plan.audioCodec = w.codec;
        plan.chunkSize = w.chunkBytes;
        for (int c = 0; c < w.chunksPerPacket; ++c) {
            const auto start = audio.begin() + static_cast<long>(i * audioPerPacket + c * w.chunkBytes);
            plan.leading.emplace_back(start, start + w.chunkBytes);
        }
        if (w.video != nullptr) plan.video = pictures[i];
        packets.push_back(buildPacket(plan));
    }
    return packets;
}

// About a microsecond of arithmetic that touches no memory: how it scales
// shows how many cores the machine really gives the process right now.
uint64_t controlStep(uint64_t x) {
    for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

// Aggregate packets per second of `instances` threads, each with its own
// instance, decoding the packets round and round for about `seconds`.
// Without packets the threads run the control step instead.
double packetsPerSecond(const Workload* w, const std::vector<Bytes>& packets, int instances, double seconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> decoded(static_cast<size_t>(instances), 0);
    std::vector<uint64_t> controlResults(static_cast<size_t>(instances), 0);
    std::vector<Clock::time_point> ended(static_cast<size_t>(instances));
    std::vector<std::thread> threads;
    for (int t = 0; t < instances; ++t) {
        threads.emplace_back([&, t] {
            int32_t handle = -1;
            if (w != nullptr) {
                const int32_t size[2] = {w->width, w->height};
                if (Create(&handle, size) != kTarnelOk) std::abort();
            }
            DecodeOutput out;
            uint64_t x = static_cast<uint64_t>(t);
            long count = 0;
            ++ready;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++count) {
                if (w == nullptr) {
                    x = controlStep(x);
                    continue;
                }
                Decode(handle, packets[i].data(), static_cast<int32_t>(packets[i].size()), &out);
                i = (i + 1) % packets.size();
            }
            ended[t] = Clock::now();
            decoded[t] = count;
            controlResults[t] = x;
            if (w != nullptr) Release(handle);
        });
    }
    while (ready.load() < instances) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    const Clock::time_point last = *std::max_element(ended.begin(), ended.end());
    long total = 0;
    for (long count : decoded) total += count;
    return static_cast<double>(total) / std::chrono::duration<double>(last - start).count();
}

int coresAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int measurements = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int cores = coresAvailable();
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    if (cores < kMaxDecoders) counts.push_back(kMaxDecoders);

    Initial();
    std::printf("cores available: %d; best of %d measurements of %.1f s\n", cores, measurements, seconds);
    std::printf("%-22s %9s %12s %8s %10s %11s\n", "stream", "instances", "packets/s", "speedup", "efficiency",
                "vs control");
    std::vector<double> controlSpeedups;  // by position in counts
    std::vector<const Workload*> rows{nullptr};
    for (const Workload& w : kWorkloads) rows.push_back(&w);
    for (const Workload* w : rows) {
        const std::vector<Bytes> packets = w != nullptr ? packetsOf(*w) : std::vector<Bytes>();
        const char* name = w != nullptr ? w->name : "control (no library)";
        double single = 0;
        for (size_t c = 0; c < counts.size(); ++c) {
            const int n = counts[c];
            double rate = 0;
            for (int m = 0; m < measurements; ++m) rate = std::max(rate, packetsPerSecond(w, packets, n, seconds));
            if (n == 1) single = rate;
            const double speedup = rate / single;
            const double efficiency = speedup / std::min(n, cores);
            if (w == nullptr) controlSpeedups.push_back(speedup);
            std::printf("%-22s %9d %12.0f %8.2f %10.2f %11.2f%s\n", name, n, rate, speedup, efficiency,
                        speedup / controlSpeedups[c], efficiency >= 0.8 ? "" : "  below 0.8");
        }
    }
    return 0;
}
