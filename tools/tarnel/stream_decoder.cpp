#include "stream_decoder.h"
#include "tool_error.h"

#include <cstdio>
#include <memory>

namespace tarnel {

PictureSize parsePictureSize(const std::string& text, const std::string& option) {
    int width = 0, height = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 || height <= 0 ||
        width % 2 || height % 2)
        throw ToolError(option + ": '" + text + "' is not WxH with even positive numbers");
    if (!PictureSize{width, height}.fitsLibrary())
        throw ToolError(option + ": " + text + " is larger than the library's 1280x720 picture buffer");
    return {width, height};
}

Decoder::Decoder(PictureSize size) {
    Initial();
    const int32_t dimensions[2] = {size.width, size.height};
    if (Create(&handle_, dimensions) != kTarnelOk)
        throw ToolError("the library could not create a decoder for " + size.text());
}

Decoder::~Decoder() { Release(handle_); }

DecodeOutput Decoder::decode(const std::vector<uint8_t>& packet) {
    DecodeOutput output;
    if (Decode(handle_, packet.data(), int32_t(packet.size()), &output) != kTarnelOk)
        throw ToolError("the library refused the decoder handle");
    return output;
}

std::string describeDamage(const DamagedRange& range, uint64_t fileSize) {
    std::string where = range.offset + range.length >= fileSize
                            ? "at the end of the file"
                            : "before packet " + std::to_string(range.nextPacketIndex);
    return std::to_string(range.length) + " damaged bytes skipped at offset " + std::to_string(range.offset) + ", " +
           where + ": " + range.reason;
}

void reportDamage(const std::string& path, const DamagedRange& range, uint64_t fileSize) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s: %s\n", path.c_str(), describeDamage(range, fileSize).c_str());
    noteRecovered();
}

std::string describeTagJump(const TagJump& jump) {
    return "packet " + std::to_string(jump.packetIndex) + ": the tags jump from " + std::to_string(jump.expectedMs) +
           " ms, where the pictures and audio have got to, to " + std::to_string(jump.tagMs) +
           " ms; both clocks go on from the tag";
}

void reportTagJump(const std::string& path, const TagJump& jump) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s: %s\n", path.c_str(), describeTagJump(jump).c_str());
}

namespace {

// The instance and the picture rule of the current picture size.
struct Instance {
    PictureSize size;  // 0x0: no VOL yet, audio only
    std::unique_ptr<Decoder> decoder;
    PictureTracker tracker;

    explicit Instance(PictureSize pictureSize) : size(pictureSize), decoder(std::make_unique<Decoder>(pictureSize)) {}
};

}  // namespace

DecodeReport decodeStream(const DecodeRun& run) {
    PacketReader reader(run.path, run.mode);
    reader.onDamage = [&](const DamagedRange& range) {
        if (!run.damageReported) reportDamage(run.path, range, reader.fileSize());
        if (run.onDamage) run.onDamage(range);
    };
    Packet packet;
    if (!reader.next(packet)) throw ToolError(run.path + ": holds no packets");

    DecodeReport report;
    auto where = [&](const Packet& at) { return run.path + ": packet " + std::to_string(at.index) + ": "; };
    std::unique_ptr<Instance> instance = std::make_unique<Instance>(run.size ? *run.size : PictureSize{0, 0});
    if (run.size && run.onPictureSize) run.onPictureSize(*run.size, std::nullopt, 0);
    uint32_t lastTag = 0;

    // A B-picture stream's held picture, released by decoding a packet of the tool's own.
    auto flush = [&](size_t index) {
        if (auto video = instance->tracker.flushVideo()) {
            DecodeOutput output = instance->decoder->decode(videoOnlyPacket(*video, lastTag));
            bool rejected = output.picture == nullptr;
            run.onPacket({index, nullptr, rejected, !rejected && instance->size.known(), output,
                          instance->tracker.heldPictureTime()});
        }
    };
    for (;;) {
        std::optional<m4v::PayloadScan> scan;
        if (!packetLayoutProblem(packet.header))
            scan = instance->tracker.scan(packet.video(), size_t(packet.header.videoLength));
        if (scan && scan->vol && scan->vol->width > 0 && scan->vol->height > 0) {
            PictureSize volSize{scan->vol->width, scan->vol->height};
            if (run.size) {
                if (volSize.width > run.size->width || volSize.height > run.size->height)
                    throw ToolError(where(packet) + "its VOL header's " + volSize.text() + " does not fit --size " +
                                    run.size->text());
            } else if (volSize != instance->size) {
                if (!volSize.fitsLibrary())
                    throw ToolError(where(packet) + "picture size " + volSize.text() +
                                    " is larger than the library's 1280x720");
                flush(packet.index);
                instance = std::make_unique<Instance>(volSize);
                if (run.onPictureSize) run.onPictureSize(volSize, scan->vol, packet.index);
            }
        }
        if (!instance->size.known() && packet.header.videoLength > 0 && scan) ++report.videoBeforeVol;

        DecodeOutput output = instance->decoder->decode(packet.bytes);
        bool rejected = output.picture == nullptr;
        bool newPicture =
            !rejected && scan && instance->tracker.yieldsPicture(*scan, packet.video()) && instance->size.known();
        run.onPacket({packet.index, &packet, rejected, newPicture, output,
                      newPicture ? instance->tracker.pictureTime() : std::nullopt});
        lastTag = packet.header.tag;
        ++report.packets;
        if (run.onProgress) run.onProgress(reader.position(), reader.fileSize(), report.packets);
        // Stopped by the limit, the held picture stays held.
        if (run.packetLimit && report.packets >= *run.packetLimit) return report;
        bool more;
        try {
            more = reader.next(packet);
        } catch (const DamagedStream&) {
            flush(packet.index + 1);
            throw;
        }
        if (!more) break;
    }
    flush(packet.index + 1);
    return report;
}

}  // namespace tarnel
