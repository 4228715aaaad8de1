/*
 * Pulls packets from a reader through a decoding object and hands each step to the caller's
 * callbacks, with the helpers that word and print what went wrong on the way. decodeStream reads
 * the first packet itself, builds the decoding around it, then loops until the packets end, the
 * limit is reached or the caller says it is finished. Damage met by the reader takes its place
 * among the decoded steps before it is reported. Reports of damage also mark the run as recovered,
 * which sets the exit status, while a tag jump is only printed.
 */
#include "stream_decoder.h"
#include "progress.h"
#include "tool_error.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace tarnel {

PictureSize parsePictureSize(const std::string& text, const std::string& option) {
    int width = 0, height = 0;
    char tail = 0;
    // The extra %c catches trailing text: "640x480" converts two fields and passes, "640x480p"
    // converts three and "640" one, and both are refused.
    if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 || height <= 0)
        throw ToolError(option + ": '" + text + "' is not WxH with positive numbers");
    PictureSize size{width, height};
    // Numbers that parse can still be a size the library does not take; refusal() then holds the
    // reason.
    if (size.refusal()) throw ToolError(option + ": " + *size.refusal());
    return size;
}

void reportDamage(const std::string& path, const DamagedRange& range, uint64_t fileSize) {
    // Standard output is buffered apart from standard error; flushing it first keeps the two in
    // order where they share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s: %s\n", path.c_str(), describeDamage(range, fileSize).c_str());
    noteRecovered();
}

void reportVideoDamage(const std::string& path, size_t packetIndex, const std::string& by) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s: %s\n", path.c_str(), describeVideoDamage(packetIndex, by).c_str());
    noteRecovered();
}

std::string summaryLosses(size_t videoBeforeVol, size_t damagedRanges, uint64_t damagedBytes,
                          size_t corruptedPictures, const std::vector<size_t>& videoDamaged) {
    std::string text;
    if (videoBeforeVol)
        text += ", " + std::to_string(videoBeforeVol) + " packets of video before any VOL header (not decodable)";
    if (damagedRanges)
        text += ", " + std::to_string(damagedRanges) + " damaged ranges (" + std::to_string(damagedBytes) +
                " bytes) skipped";
    if (!videoDamaged.empty()) {
        // The first few packets are named; the report on standard error names every one.
        constexpr size_t kNamed = 5;
        std::string packets;
        // Seven damaged packets 2, 4, 6, 8, 10, 12, 14 give "7 packets with damaged video (packets
        // 2, 4, 6, 8, 10, ...)".
        for (size_t i = 0; i < std::min(videoDamaged.size(), kNamed); ++i)
            packets += (i ? ", " : "") + std::to_string(videoDamaged[i]);
        if (videoDamaged.size() > kNamed) packets += ", ...";
        text += ", " + std::to_string(videoDamaged.size()) + " packets with damaged video (packet" +
                (videoDamaged.size() > 1 ? "s " : " ") + packets + ")";
    }
    if (corruptedPictures)
        text += ", " + std::to_string(corruptedPictures) + " corrupted pictures (after a loss or damaged video, until the next I-VOP)";
    return text;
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

DecodeReport decodeStream(const DecodeRun& run) {
    PacketReader reader(run.path, run.mode);
    // Declared after the reader and so destroyed before it, as it pulls its packets from the
    // reader. It stays null while the first packet is read, which the damage callback tests.
    std::unique_ptr<PacketStreamDecoding> decoding;
    reader.onDamage = [&](const DamagedRange& range) {
        // The report may run long after this call, so it owns copies of the range and the file
        // size; run is the caller's and outlives the decoding.
        auto report = [&run, fileSize = reader.fileSize(), range] {
            if (!run.damageReported) reportDamage(run.path, range, fileSize);
            if (run.onDamage) run.onDamage(range);
        };
        // Several threads read ahead: the report waits for its place among the pictures.
        if (decoding) decoding->defer(report);
        else report();
    };
    // Read here so that an input without packets fails before any decoding is set up. It is then
    // moved into the decoding, whose own reads go on from the second packet.
    auto first = std::make_shared<Packet>();
    if (!reader.next(*first)) throw ToolError(run.path + ": holds no packets");

    StreamDecodingOptions options;
    options.name = run.path;
    options.size = run.size;
    options.onPictureSize = run.onPictureSize;
    // The binary search needs the packet indexes in ascending order.
    if (!run.damagedByLibavcodec.empty())
        options.damagedByLibavcodec = [&](size_t index) {
            return std::binary_search(run.damagedByLibavcodec.begin(), run.damagedByLibavcodec.end(), index);
        };
    // With a fixed size, a VOL header may be smaller but not larger in either direction: under
    // --size 640x480, 640x368 passes and 704x400 throws.
    if (run.size)
        options.onVol = [&](const m4v::VolHeader& vol, const Packet& packet) {
            if (vol.width > run.size->width || vol.height > run.size->height)
                throw ToolError(run.path + ": packet " + std::to_string(packet.index) + ": its VOL header's " +
                                PictureSize{vol.width, vol.height}.text() + " does not fit --size " +
                                run.size->text());
        };
    // A live input is decoded as it comes, on one instance: no reading ahead of what it has sent.
    decoding = openStreamDecoding([&](Packet& packet) { return reader.next(packet); }, std::move(first), options,
                                  reader.live() ? 1 : run.threads, reader.fileSize());
    DecodeReport report;
    // One step object is reused for the whole run, so a callback must copy what it wants to keep.
    // The limit and finished() are tested before each step, the first included: a limit of 0 hands
    // out none.
    DecodedStep step;
    // Stopped by the limit, the held picture stays held.
    while ((!run.packetLimit || decoding->packets() < *run.packetLimit) && !(run.finished && run.finished()) &&
           decoding->next(step)) {
        // Called without a test, unlike the optional callbacks, so every run has to set onPacket.
        run.onPacket(step);
        // Progress is the end of the packet in the file: one of 200 bytes at offset 1000 reports
        // 1200. A flush step has no place in the file and reports nothing.
        if (step.packet && run.onProgress)
            run.onProgress(step.packet->offset + step.packet->bytes.size(), reader.fileSize(), decoding->packets());
    }
    report.packets = decoding->packets();
    report.videoBeforeVol = decoding->videoBeforeVol();
    return report;
}

// Takes the run by value because it puts its own onProgress in place of the caller's.
DecodeReport decodeShowingProgress(DecodeRun run, bool quiet) {
    Progress progress(quiet);
    run.onProgress = [&](uint64_t done, uint64_t total, size_t packets) { progress.update(done, total, packets); };
    try {
        DecodeReport report = decodeStream(run);
        progress.finish();
        return report;
    } catch (...) {
        // The progress line is ended before the error travels on, so that the message does not
        // land on it; the bare throw keeps the exception's type.
        progress.finish();
        throw;
    }
}

}  // namespace tarnel
