// The parallel decoding of `--threads` on hostile files: the input, as a
// packet stream file read with recovery, decoded by one instance in file
// order and by two or three at once, cut into parts as small as the
// input's first byte asks. Both end (no hang, no memory error), with the
// same error, and give the same steps: packets, flushes, tags, sizes, PCM,
// damage reports in their places and counts. How xvidcore decodes a VOP
// whose own bytes are corrupt depends on what its instance decoded before
// (it conceals from its buffers, and a corrupt header's times meet the
// times it holds), which differs between the two: so picture bytes are
// never compared, and the pictures' presence, times and corrupted marks
// only where neither decoder gave up inside a VOP.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "stream/packet_stream.h"
#include "stream/parallel_decoding.h"
#include "stream/stream_decoding.h"

namespace {

std::string timeText(const std::optional<tarnel::StreamTime>& time) {
    return time ? std::to_string(time->ticks) + "/" + std::to_string(time->resolution) : "-";
}

// What a front end sees of a decoding, bar the pictures' bytes: one line a
// step, and one a picture.
struct Transcript {
    std::vector<std::string> lines;
    std::vector<std::string> pictures;
    bool damagedVideo = false;  // the decoder gave up inside a VOP somewhere
};

Transcript transcribe(const std::string& path, unsigned threads, size_t partBytes) {
    Transcript transcript;
    std::vector<std::string>& lines = transcript.lines;
    tarnel::PacketReader reader(path, tarnel::ReadMode::Recover);
    std::unique_ptr<tarnel::PacketStreamDecoding> decoding;
    reader.onDamage = [&](const tarnel::DamagedRange& range) {
        auto note = [&lines, range] {
            lines.push_back("damage " + std::to_string(range.offset) + "+" + std::to_string(range.length));
        };
        if (decoding) decoding->defer(note);
        else note();
    };
    auto first = std::make_shared<tarnel::Packet>();
    try {
        if (!reader.next(*first)) return {{"no packets"}, {}, false};
        tarnel::StreamDecodingOptions options;
        options.name = path;
        auto read = [&](tarnel::Packet& packet) { return reader.next(packet); };
        if (threads == 1) {
            decoding = std::make_unique<tarnel::StreamDecoding>(read, first, options);
        } else {
            tarnel::ParallelDecodingOptions parallel;
            parallel.threads = threads;
            parallel.partBytes = partBytes;
            decoding = std::make_unique<tarnel::ParallelStreamDecoding>(read, first, options, parallel);
        }
        tarnel::DecodedStep step;
        while (decoding->next(step)) {
            std::string line = std::to_string(step.index) + (step.packet ? " packet" : " flush") +
                               (step.rejected ? " rejected" : "") + " tag " + std::to_string(step.output.tag);
            transcript.damagedVideo |= step.videoDamaged;
            if (step.newPicture) {
                FUZZ_CHECK(step.output.picture != nullptr);
                transcript.pictures.push_back(std::to_string(step.index) + " " +
                                              std::to_string(step.output.pictureSize) + " at " +
                                              timeText(step.time) + (step.corrupted ? " corrupted" : ""));
            }
            if (step.output.pcmBytes) {
                const auto* pcm = reinterpret_cast<const char*>(step.output.pcm);
                line += " pcm " + std::to_string(std::hash<std::string>{}(std::string(pcm, size_t(step.output.pcmBytes))));
            }
            line += " size " + decoding->pictureSize().text() + " count " + std::to_string(decoding->packets());
            lines.push_back(line);
        }
        lines.push_back("end " + std::to_string(decoding->packets()) + " " + std::to_string(decoding->videoBeforeVol()) +
                        " " + std::to_string(decoding->losses()));
    } catch (const std::exception& error) {
        lines.push_back(std::string("error ") + error.what());
    }
    return transcript;
}

void expectSame(const char* what, const std::vector<std::string>& alone, const std::vector<std::string>& together) {
    if (alone == together) return;
    for (size_t i = 0; i < alone.size() || i < together.size(); ++i) {
        const char* a = i < alone.size() ? alone[i].c_str() : "(none)";
        const char* b = i < together.size() ? together[i].c_str() : "(none)";
        if (std::strcmp(a, b) != 0) std::fprintf(stderr, "%s %zu:\n  one:     %s\n  several: %s\n", what, i, a, b);
    }
    FUZZ_CHECK(alone == together);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned threads = 2 + data[0] % 2;
    const size_t partBytes = 1 + size_t(data[0] >> 1) * 64;
    fuzzing::MemoryFile file(data + 1, size - 1);
    const Transcript alone = transcribe(file.path(), 1, 0);
    const Transcript together = transcribe(file.path(), threads, partBytes);
    expectSame("step", alone.lines, together.lines);
    if (!alone.damagedVideo && !together.damagedVideo) expectSame("picture", alone.pictures, together.pictures);
    return 0;
}
