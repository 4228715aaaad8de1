// tarnel info: what every packet of a packet stream file holds.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "stream/audio_codec.h"
#include "stream/packet_stream.h"
#include "stream/stream_decoding.h"
#include "stream/stream_info.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct InfoOptions {
    std::vector<std::string> inputs;
    bool json = false;
    bool strict = false;
    bool checkVideo = false;
    std::string tag = "index";
};

const char* layoutName(const PacketHeader& header) { return header.prefixed() ? "prefixed" : "plain"; }

// The codec byte means nothing in a packet without chunks.
std::string codecLabel(const PacketHeader& header) {
    return hasAudioChunks(header) ? audioCodecLabel(header.audioCodec) : "-";
}

// Widths and order must match the heading that infoOne prints.
void printTextLine(const PacketInfo& info) {
    const PacketHeader& h = info.header;
    std::printf("%6zu %10llu %8d %10u %-8s %-8s %4d %5u %6u %8d %s%s%s\n", info.index,
                (unsigned long long)info.offset, h.length, h.tag, layoutName(h), codecLabel(h).c_str(),
                h.leadingChunks, h.trailingChunks, h.chunkSize, h.videoLength, info.pictureTypes.c_str(),
                info.problem ? "  rejected: " : "", info.problem ? info.problem->c_str() : "");
}

void printTextSummary(const StreamSummary& summary) {
    std::printf("\n%zu packets, %llu bytes\n", summary.packets, (unsigned long long)summary.bytes);
    std::printf("%zu VOPs:", summary.vopCount());
    // count() is asked first because at() throws on a missing key.
    for (char type : kVopTypeOrder)
        if (summary.pictureTypes.count(type)) std::printf(" %c %zu", type, summary.pictureTypes.at(type));
    std::printf("\n");
    if (summary.vol)
        std::printf("picture size %dx%d, time base %d%s\n", summary.vol->width, summary.vol->height,
                    summary.vol->timeIncrementResolution, summary.vol->lowDelay ? "" : ", B-pictures allowed");
    else
        std::printf("no VOL header\n");
    // The address comparison finds the first part, which has no earlier size to change from; it
    // works only while the loop variable is a reference into summary.parts.
    for (const PicturePart& part : summary.parts) {
        if (&part != &summary.parts.front())
            std::printf("picture size changes to %dx%d at packet %zu\n", part.width, part.height, part.packet);
        std::printf("%zu pictures, %.3f s", part.pictures, part.duration());
        if (auto rate = part.pictureRate())
            std::printf(" at %lld/%lld fps\n", (long long)rate->num, (long long)rate->den);
        else
            std::printf(" at a variable rate\n");
    }
    if (summary.audioSamples.empty()) std::printf("no audio\n");
    for (const auto& [code, samples] : summary.audioSamples) {
        const AudioCodecInfo* codec = audioCodecByCode(code);
        std::printf("audio %s: %zu samples, %.2f s at %d Hz\n", codec->name, samples,
                    double(samples) / codec->sampleRate, codec->sampleRate);
    }
    std::printf("%zu packets the library would reject\n", summary.rejected);
    uint64_t damagedBytes = 0;
    for (const DamagedRange& range : summary.damage) damagedBytes += range.length;
    std::printf("%zu damaged ranges, %llu bytes skipped\n", summary.damage.size(), (unsigned long long)damagedBytes);
    for (const DamagedRange& range : summary.damage)
        std::printf("damaged: %s\n", describeDamage(range, summary.fileSize).c_str());
    if (summary.losses) std::printf("%zu of them took packets\n", summary.losses);
    if (!summary.videoDamaged.empty()) {
        std::printf("%zu packets with damaged video:", summary.videoDamaged.size());
        for (size_t packet : summary.videoDamaged) std::printf(" %zu", packet);
        std::printf("\n");
    }
    if (summary.corruptedPictures())
        std::printf("%zu corrupted pictures (after a loss or damaged video, until the next I-VOP)\n",
                    summary.corruptedPictures());
    if (summary.tags) {
        std::printf("%zu jumps in the millisecond tags\n", summary.tags->jumps().size());
        for (const TagJump& jump : summary.tags->jumps()) std::printf("tags jump: %s\n", describeTagJump(jump).c_str());
    }
}

// A file without a single packet (empty, text, noise) fails as decode
// fails on it, before any report is printed; its damage is named first.
void requireAPacket(const std::string& input, ReadMode mode) {
    // A reader of its own, so that the one infoOne opens afterwards still begins at the first
    // packet.
    PacketReader probe(input, mode);
    Packet first;
    if (probe.next(first)) return;
    // Only the failing case reports the probe's damage. When a packet is found, infoOne's reader
    // meets the same ranges and reports them through onDamage, so naming them here as well would
    // double them.
    for (const DamagedRange& range : probe.damage()) reportDamage(input, range, probe.fileSize());
    throw ToolError(input + ": holds no packets");
}

// `printed` counts the reports printed before this one.
void infoOne(const InfoOptions& options, const std::string& input, size_t& printed) {
    const bool several = options.inputs.size() > 1;
    const ReadMode mode = options.strict ? ReadMode::Strict : ReadMode::Recover;
    // Runs before a position is taken and before a heading or bracket is printed, so an input
    // without packets leaves no half-begun report.
    requireAPacket(input, mode);
    // Declared before pass because onDamage holds it by reference and asks it for the file size
    // when damage turns up.
    PacketReader reader(input, mode);
    InfoPass pass;
    pass.name = input;
    pass.millisecondTags = options.tag == "ms";
    pass.onDamage = [&](const DamagedRange& range) { reportDamage(input, range, reader.fileSize()); };
    pass.onTagJump = [&](const TagJump& jump) { reportTagJump(input, jump); };
    std::vector<size_t> byLibavcodec;
    // This check finishes before the decoding pass begins. Its indexes must be ascending for the
    // binary_search below; without --check-video the list is empty and the search finds nothing.
    if (options.checkVideo) byLibavcodec = videoDamageByLibavcodec(input);
    // The pass hands in its reader and a callback for each packet. seenBy is null when no video
    // damage was seen; otherwise the damage is reported first, and then the pass gets the packet
    // with a plain true.
    pass.decode = [&](PacketReader& packets, const std::function<void(const Packet&, bool)>& each) {
        decodeEachPacket(
            packets, input,
            [&](const Packet& packet, const char* seenBy) {
                if (seenBy) reportVideoDamage(input, packet.index, seenBy);
                each(packet, seenBy != nullptr);
            },
            [&](size_t index) { return std::binary_search(byLibavcodec.begin(), byLibavcodec.end(), index); });
    };
    // Counts printed reports, not inputs: if the first file fails in requireAPacket and the second
    // does not, the second takes 0 and opens the array with a bracket, and the next one starts
    // with a comma.
    const size_t position = printed++;
    StreamSummary summary;
    if (options.json) {
        if (several) std::printf(position == 0 ? "[\n" : ",\n");
        // fputs writes the text as it is; as a printf format, a percent sign in a file name would
        // be taken for a directive.
        summary = writeInfoJson(reader, pass, [](const std::string& text) { std::fputs(text.c_str(), stdout); });
        if (!several) std::printf("\n");
    } else {
        if (several) std::printf("%sfile %s\n", position == 0 ? "" : "\n", input.c_str());
        std::printf("%6s %10s %8s %10s %-8s %-8s %4s %5s %6s %8s %s\n", "packet", "offset", "length", "tag", "layout",
                    "audio", "lead", "trail", "chunk", "video", "VOPs");
        // Set only for the table: the heading comes first, then the rows as the pass hands packets
        // over, and the sums last.
        pass.onPacket = printTextLine;
        summary = summarizeStream(reader, pass);
        printTextSummary(summary);
    }
    // An error met during the pass is carried in the summary and thrown last, so the report on
    // what was read before it is already printed.
    if (!summary.error.empty()) throw ToolError(summary.error);
}

void runInfo(const InfoOptions& options) {
    size_t printed = 0;
    // Prints nothing when no report was begun, as no bracket was opened then, nor for a single
    // input, whose report stands without an array.
    auto closeArray = [&] {
        if (options.json && options.inputs.size() > 1 && printed) std::printf("\n]\n");
    };
    try {
        runEachInput(options.inputs, [&](const std::string& input, size_t) { infoOne(options, input, printed); });
    } catch (const std::runtime_error&) {
        // The bracket has to be printed before the exception goes on, since the call after the try
        // block is then not reached.
        closeArray();
        throw;
    }
    closeArray();
}

}  // namespace

void addInfoCommand(CLI::App& app) {
    // Shared with the callback, which runs once parsing has filled the options, after this
    // function has returned.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "List the packets of packet stream files and sum them up.");
    command->add_option("input", options->inputs, "Packet stream files; one report each")->required();
    command->add_flag("--json", options->json, "Print JSON instead of a table (an array of reports for several files)");
    command->add_flag("--strict", options->strict, "Stop at the first damaged packet instead of skipping to the next one");
    command->add_flag("--check-video", options->checkVideo,
                      "Also have libavcodec's error detection look at the video, as decode --check-video");
    // Other words are refused while parsing, so infoOne needs to compare with "ms" only.
    command->add_option("--tag", options->tag,
                        "What the packet tags count: packets, or milliseconds (checked against the pictures' and the "
                        "audio's own clocks; jumps are reported)")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    addReconnectFlag(command);
    command->callback([options] { runInfo(*options); });
}

}  // namespace tarnel
