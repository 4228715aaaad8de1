#include "stream_decoder.h"
#include "tool_error.h"

#include <cstdio>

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

namespace {

PictureSize sizeFromFirstPacket(const Packet& packet, const std::string& path) {
    if (!packetLayoutProblem(packet.header)) {
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), std::nullopt);
        if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0) return {scan.vol->width, scan.vol->height};
    }
    throw ToolError(path + ": packet 0: no VOL header with a picture size; give --size WxH");
}

}  // namespace

void decodeStream(const DecodeRun& run) {
    PacketReader reader(run.path, ReadMode::Strict);
    Packet packet;
    if (!reader.next(packet)) throw ToolError(run.path + ": holds no packets");

    PictureSize size = run.size ? *run.size : sizeFromFirstPacket(packet, run.path);
    if (!size.fitsLibrary())
        throw ToolError(run.path + ": picture size " + size.text() + " is larger than the library's 1280x720");
    Decoder decoder(size);
    PictureTracker tracker;
    bool started = false;

    // The library decodes but does not output pictures larger than its instance.
    auto fits = [&] {
        const auto& vol = tracker.vol();
        return !vol || (vol->width <= size.width && vol->height <= size.height);
    };
    size_t decoded = 0;
    uint32_t lastTag = 0;
    auto flush = [&] {
        if (auto video = tracker.flushVideo()) {
            DecodeOutput output = decoder.decode(videoOnlyPacket(*video, lastTag));
            bool rejected = output.picture == nullptr;
            run.onPacket({decoded, nullptr, rejected, !rejected && fits(), output});
        }
    };
    for (;;) {
        DecodeOutput output = decoder.decode(packet.bytes);
        bool rejected = output.picture == nullptr;
        bool newPicture =
            !rejected && tracker.yieldsPicture(packet.video(), size_t(packet.header.videoLength)) && fits();
        if (!started) {
            if (run.onStart) run.onStart(size, tracker.vol());
            started = true;
        }
        run.onPacket({packet.index, &packet, rejected, newPicture, output});
        lastTag = packet.header.tag;
        ++decoded;
        if (run.onProgress) run.onProgress(reader.position(), reader.fileSize(), decoded);
        // Stopped by the limit, the held picture stays held.
        if (run.packetLimit && decoded >= *run.packetLimit) return;
        bool more;
        try {
            more = reader.next(packet);
        } catch (const DamagedStream&) {
            flush();
            throw;
        }
        if (!more) break;
    }
    flush();
}

}  // namespace tarnel
