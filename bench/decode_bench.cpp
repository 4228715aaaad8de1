// Throughput of each decoder on the committed fixtures. Run:
//   build/bench/tarnel_bench [--benchmark_filter=...]
// Items are coded pictures for video and samples for audio, so the items/s
// column compares directly with real time (25 pictures/s, 8000 or 16000
// samples/s).
#include <benchmark/benchmark.h>

#include "audio/g721.h"
#include "audio/mp2_decoder.h"
#include "media_decoder.h"
#include "support/packets.h"
#include "tarnel/tarnel.h"

namespace {

// Wraps each picture in a video-only packet before timing. Every iteration then decodes the whole
// sequence on a fresh instance, so Create and Release are part of the measured time and no state
// passes from one iteration to the next.
void decodeVideo(benchmark::State& state, const char* name, int32_t width, int32_t height) {
    const std::string base = std::string("video/") + name;
    const std::vector<Bytes> pictures = splitBySizes(readFixture(base + ".m4v"), readNumbers(base + ".sizes"));
    std::vector<Bytes> packets;
    for (const Bytes& picture : pictures) {
        PacketPlan plan;
        plan.video = picture;
        packets.push_back(buildPacket(plan));
    }
    Initial();
    const int32_t size[2] = {width, height};
    for (auto _ : state) {
        int32_t handle = -1;
        Create(&handle, size);
        DecodeOutput out;
        for (const Bytes& packet : packets) Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
        Release(handle);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

void BM_VideoCif(benchmark::State& state) { decodeVideo(state, "xvid_352x288_nob", 352, 288); }
void BM_Video720p(benchmark::State& state) { decodeVideo(state, "mpeg4_1280x720_nob", 1280, 720); }

// The decoder is set up once and its adaptive state runs on through the iterations, as it would in
// a continuous stream.
void BM_G721Block(benchmark::State& state) {
    const Bytes stream = readFixture("audio/g721_sine440.g726");
    G721Decoder decoder;
    g721Init(&decoder);
    int16_t samples[kG721BlockSamples];
    size_t offset = 0;
    for (auto _ : state) {
        g721DecodeBlock(&decoder, stream.data() + offset, samples);
        // Makes the compiler treat the samples as used; otherwise it could drop work whose result
        // is never read.
        benchmark::DoNotOptimize(samples);
        offset = (offset + kG721BlockBytes) % (stream.size() - kG721BlockBytes + 1);
    }
    state.SetItemsProcessed(state.iterations() * kG721BlockSamples);
}

void BM_Layer2Frame(benchmark::State& state) {
    const Bytes stream = readFixture("audio/mp2_16k.mp2");
    // Static to keep the decoder state off the stack. The library may call this function several
    // times while it settles on an iteration count, so the state is initialised again on each
    // call.
    static Mp2Decoder decoder;
    mp2InitDecoder(&decoder);
    uint8_t pcm[kLayer2PcmBytes];
    size_t offset = 0;
    for (auto _ : state) {
        mp2DecodeFrameChunk(&decoder, stream.data() + offset, pcm);
        benchmark::DoNotOptimize(pcm);
        offset = (offset + kLayer2FrameBytes) % (stream.size() - kLayer2FrameBytes + 1);
    }
    // PCM samples are 16 bits wide, so the byte count is halved to give samples.
    state.SetItemsProcessed(state.iterations() * kLayer2PcmBytes / 2);
}

// Expands the same first 320 bytes each time, so the fixture must hold at least that many. No
// decoder object is involved, and nothing has to be reset.
void BM_MulawChunk(benchmark::State& state) {
    const Bytes stream = readFixture("audio/mulaw_8k.ulaw");
    int16_t samples[320];
    for (auto _ : state) {
        CMediaDecoder::MulawExpand(samples, stream.data(), 320);
        benchmark::DoNotOptimize(samples);
    }
    state.SetItemsProcessed(state.iterations() * 320);
}

}  // namespace

BENCHMARK(BM_VideoCif)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Video720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G721Block);
BENCHMARK(BM_Layer2Frame);
BENCHMARK(BM_MulawChunk);
BENCHMARK_MAIN();
