// The parallel decoding of `--threads` on hostile files: the input, as a
// packet stream file read with recovery, decoded by one instance in file
// order and by two or three at once, cut into parts as small as the
// input's first byte asks. Both end (no hang, no memory error), with the
// same error, and give the same steps: packets, flushes, tags, times,
// sizes, PCM, damage reports in their places and counts. Picture bytes are
// not compared: an I-VOP damaged inside is concealed from whatever the
// instance decoding it holds, which differs between the two.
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

// What a front end sees of a decoding, bar the pictures' bytes, one line a step.
std::vector<std::string> transcribe(const std::string& path, unsigned threads, size_t partBytes) {
    std::vector<std::string> lines;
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
        if (!reader.next(*first)) return {"no packets"};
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
            if (step.newPicture) {
                FUZZ_CHECK(step.output.picture != nullptr);
                line += " picture " + std::to_string(step.output.pictureSize) + " at " + timeText(step.time) +
                        (step.corrupted ? " corrupted" : "");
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
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned threads = 2 + data[0] % 2;
    const size_t partBytes = 1 + size_t(data[0] >> 1) * 64;
    fuzzing::MemoryFile file(data + 1, size - 1);
    const std::vector<std::string> alone = transcribe(file.path(), 1, 0);
    const std::vector<std::string> together = transcribe(file.path(), threads, partBytes);
    if (alone != together) {
        for (size_t i = 0; i < alone.size() || i < together.size(); ++i) {
            const char* a = i < alone.size() ? alone[i].c_str() : "(none)";
            const char* b = i < together.size() ? together[i].c_str() : "(none)";
            if (std::strcmp(a, b) != 0) std::fprintf(stderr, "step %zu:\n  one:     %s\n  several: %s\n", i, a, b);
        }
    }
    FUZZ_CHECK(alone == together);
    return 0;
}
