// Tarnel's rows: each decoder on its own, and whole packet streams through
// Decode. Outputs are written, never read, inside the timed loop.
#include <memory>
#include <random>
#include <utility>

#include "audio/g721.h"
#include "audio/mp2_decoder.h"
#include "audio/mp2_synth.h"
#include "bench_inputs.h"
#include "media_decoder.h"
#include "rows.h"
#include "tarnel/tarnel.h"
#include "video/vol_scanner.h"

namespace {

constexpr int32_t kSynthesisRows = 1152;
// Bytes here are the doubles read: with Layer II's 32 subbands, 1152 x 32 x 8 = 294912 per pass.
constexpr PassSize kSynthesisSize{kSynthesisRows, kSynthesisRows * kMp2Subbands * 8};

constexpr std::pair<SimdLevel, const char*> kLevelNames[] = {
    {SimdLevel::kPlain, "tarnel_plain"}, {SimdLevel::kSse2, "tarnel_sse2"}, {SimdLevel::kAvx2, "tarnel_avx2"}};

// Calls makePass only if the CPU supports the level, so no unsupported kernel is ever run. The
// comparison relies on SimdLevel's values rising with capability: where SSE2 is the best
// available, the AVX2 row is skipped and the plain one still runs.
template <typename MakePass>
Pass levelPass(SimdLevel level, std::string* skipReason, MakePass makePass) {
    if (level > simdLevelAvailable()) {
        *skipReason = "this CPU cannot run the kernel";
        return {};
    }
    return makePass();
}

PassSize audioSize(const AudioInput& input, int32_t itemsPerChunk) {
    return {static_cast<int64_t>(input.chunks.size()) * itemsPerChunk, input.bytes()};
}

// Each chunk overwrites the same buffer, which is sized for the largest chunk. The buffer is
// shared because std::function may copy the closure.
Pass mulawPass() {
    const AudioInput& input = mulawInput();
    auto pcm = std::make_shared<std::vector<int16_t>>(kMulawChunkMaxSamples);
    return [&input, pcm] {
        for (const Bytes& chunk : input.chunks) {
            CMediaDecoder::MulawExpand(pcm->data(), chunk.data(), static_cast<int32_t>(chunk.size()));
        }
    };
}

// Initialised once per set-up, so the predictor state at the end of one pass carries into the
// next.
Pass g721Pass(SimdLevel level) {
    const AudioInput& input = g721Input();
    auto decoder = std::make_shared<G721Decoder>();
    g721Init(decoder.get());
    auto pcm = std::make_shared<std::vector<int16_t>>(kG721BlockSamples);
    return [&input, decoder, pcm, level] {
        for (const Bytes& block : input.chunks) g721DecodeBlockAt(level, decoder.get(), block.data(), pcm->data());
    };
}

// Keeps decoder state and output in one heap block, so the closure holds a single pointer.
struct Layer2Bench {
    Mp2Decoder decoder;
    uint8_t pcm[kLayer2PcmBytes];
};

Pass layer2Pass() {
    const AudioInput& input = layer2Input();
    auto bench = std::make_shared<Layer2Bench>();
    mp2InitDecoder(&bench->decoder);
    return [&input, bench] {
        for (const Bytes& frame : input.chunks) mp2DecodeFrameChunk(&bench->decoder, frame.data(), bench->pcm);
    };
}

// Rows of subband samples in the range the dequantiser gives.
struct SynthesisBench {
    Mp2Decoder decoder;
    std::vector<double> rows;
    // Room for a whole pass: each row gives one 16-bit sample per subband, so 1152 x 2 x 32 =
    // 73728 bytes.
    uint8_t pcm[kSynthesisRows * 2 * kMp2Subbands];
};

Pass synthesisPass(SimdLevel level) {
    auto bench = std::make_shared<SynthesisBench>();
    mp2InitDecoder(&bench->decoder);
    // The fixed seed gives every kernel level the same rows, so their timings can be compared.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    bench->rows.resize(kSynthesisRows * kMp2Subbands);
    for (double& value : bench->rows) value = uniform(random);
    return [bench, level] {
        // Starts from zero on each pass, so output goes back to the front of pcm instead of
        // running past its end.
        int32_t bytes = 0;
        for (int32_t r = 0; r < kSynthesisRows; ++r) {
            mp2SynthesiseMonoAt(level, &bench->decoder, bench->rows.data() + r * kMp2Subbands, bench->pcm, &bytes);
        }
    };
}

// One instance, created before timing, decodes the packets in order.
struct InstanceBench {
    int32_t handle = -1;
    std::vector<Bytes> packets;
    ~InstanceBench() { Release(handle); }
};

// Takes the packets by value and moves them into the bench, so the pass owns what it reads.
// Initial comes before Create, and a failed Create turns into a skipped row.
Pass decodePass(std::vector<Bytes> packets, int32_t width, int32_t height, std::string* skipReason) {
    Initial();
    auto bench = std::make_shared<InstanceBench>();
    const int32_t size[2] = {width, height};
    if (Create(&bench->handle, size) != 0) {
        *skipReason = "Create failed";
        return {};
    }
    bench->packets = std::move(packets);
    // The instance stays open across passes: after the last packet the stream starts over on the
    // same decoder.
    return [bench] {
        DecodeOutput out;
        for (const Bytes& packet : bench->packets) {
            Decode(bench->handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
        }
    };
}

// Builds one packet per payload with no audio in it, so the packet count equals the row's item
// count. This happens in set-up, outside the timed loop.
std::vector<Bytes> videoPackets(const VideoInput& input) {
    std::vector<Bytes> packets;
    for (const Bytes& payload : input.payloads) {
        PacketPlan plan;
        plan.video = payload;
        packets.push_back(buildPacket(plan));
    }
    return packets;
}

// Counts the bare payload bytes and not the packets built around them, so bytes/s has the same
// basis as in the peers' rows.
void registerVideoRow(const std::string& group, const VideoInput& input) {
    registerRow(group, "tarnel", {static_cast<int64_t>(input.payloads.size()), input.bytes()},
                [&input](std::string* skipReason) {
                    return decodePass(videoPackets(input), input.width, input.height, skipReason);
                });
}

// The VOL check alone, which each video packet passes before xvidcore.
void registerVolScanRow(const std::string& group, const VideoInput& input) {
    registerRow(group, "tarnel", {static_cast<int64_t>(input.payloads.size()), input.bytes()},
                [&input](std::string*) -> Pass {
                    // One admission object serves all passes, so whatever it remembers of the
                    // stream carries over. This set-up has no way to fail, hence the unnamed
                    // reason parameter.
                    auto admission = std::make_shared<VolAdmission>(input.width, input.height);
                    return [&input, admission] {
                        for (const Bytes& payload : input.payloads) {
                            size_t start = 0;
                            // Both the verdict and the start offset are marked as used, or the
                            // compiler could remove a scan whose results go nowhere.
                            benchmark::DoNotOptimize(admission->admit(payload.data(), payload.size(), &start));
                            benchmark::DoNotOptimize(start);
                        }
                    };
                });
}

void registerStreamRow(const std::string& name) {
    const PacketStreamInput& input = sampleStreamInput(name);
    registerRow("stream_" + name, "tarnel", {static_cast<int64_t>(input.packets.size()), input.bytes()},
                [&input](std::string* skipReason) {
                    // Copies the packets, because the cached input is const and shared with the
                    // peer's row.
                    return decodePass(input.packets, input.width, input.height, skipReason);
                });
}

// Registers at static initialisation. Items must be counted in the same unit as the peers' rows of
// a group: samples for mu-law and G.721, frames for Layer II, pictures for video and packets for
// streams.
const bool registered = [] {
    registerRow("mulaw", "tarnel", audioSize(mulawInput(), kMulawChunkMaxSamples),
                [](std::string*) { return mulawPass(); });
    registerRow("g721", "tarnel", audioSize(g721Input(), kG721BlockSamples),
                [](std::string*) { return g721Pass(simdLevelAvailable()); });
    registerRow("layer2", "tarnel", audioSize(layer2Input(), 1), [](std::string*) { return layer2Pass(); });
    registerRow("layer2_synthesis", "tarnel", kSynthesisSize,
                [](std::string*) { return synthesisPass(simdLevelAvailable()); });
    // Each kernel level on its own, to show what the vector kernels give.
    for (const auto& [level, name] : kLevelNames) {
        // The init-capture makes a copy because C++17 does not let a lambda capture a structured
        // binding directly.
        registerRow("g721", name, audioSize(g721Input(), kG721BlockSamples), [level = level](std::string* skipReason) {
            return levelPass(level, skipReason, [level] { return g721Pass(level); });
        });
        registerRow("layer2_synthesis", name, kSynthesisSize, [level = level](std::string* skipReason) {
            return levelPass(level, skipReason, [level] { return synthesisPass(level); });
        });
    }
    registerVideoRow("video_352x288", videoCifInput());
    registerVideoRow("video_1280x720", video720pInput());
    registerVolScanRow("vol_scan_1280x720", video720pInput());
    for (const char* name : {"mulaw", "g721", "mp2"}) registerStreamRow(name);
    return true;
}();

}  // namespace
