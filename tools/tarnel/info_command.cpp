// tarnel info: what every packet of a packet stream file holds.
#include <cstdio>
#include <map>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct InfoOptions {
    std::vector<std::string> inputs;
    bool json = false;
    bool strict = false;
};

// The order the summary lists VOP types in.
constexpr char kVopTypeOrder[] = {'I', 'P', 'B', 'S', 'N'};

struct SizeChange {
    size_t packet;
    int width;
    int height;
};

struct PacketInfo {
    size_t index;
    uint64_t offset;
    PacketHeader header;
    std::string pictureTypes;  // one letter per VOP, "-" for none
    std::optional<std::string> problem;
};

struct StreamSummary {
    size_t packets = 0;
    uint64_t bytes = 0;
    std::map<char, size_t> pictureTypes;
    std::optional<m4v::VolHeader> vol;  // the first
    std::vector<SizeChange> sizes;      // every picture size, from the packet whose VOL gives it
    std::map<uint8_t, size_t> audioSamples;  // by codec code
    size_t rejected = 0;
    std::vector<DamagedRange> damage;
    uint64_t fileSize = 0;
    std::string error;
};

// `vol` is the latest VOL header so far; `summary` learns the sizes.
PacketInfo describe(const Packet& packet, std::optional<m4v::VolHeader>& vol, StreamSummary& summary) {
    PacketInfo info{packet.index, packet.offset, packet.header, "", packetLayoutProblem(packet.header)};
    if (!info.problem) {
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
        if (scan.vol) {
            if (!summary.vol) summary.vol = scan.vol;
            vol = scan.vol;
            if (summary.sizes.empty() || summary.sizes.back().width != vol->width ||
                summary.sizes.back().height != vol->height)
                summary.sizes.push_back({packet.index, vol->width, vol->height});
        }
        for (const m4v::Vop& vop : scan.vops) info.pictureTypes += char(vop.type);
    }
    if (info.pictureTypes.empty()) info.pictureTypes = "-";
    return info;
}

bool hasChunks(const PacketHeader& header) { return header.leadingChunks != 0 || header.trailingChunks != 0; }

void add(StreamSummary& summary, const PacketInfo& info) {
    ++summary.packets;
    summary.bytes += uint64_t(info.header.length);
    if (info.problem) {
        ++summary.rejected;
        return;
    }
    for (char type : info.pictureTypes)
        if (type != '-') ++summary.pictureTypes[type];
    const AudioCodecInfo* codec = hasChunks(info.header) ? audioCodecByCode(info.header.audioCodec) : nullptr;
    if (codec) {
        size_t chunks = size_t(info.header.leadingChunks) + info.header.trailingChunks;
        summary.audioSamples[codec->code] += chunks * samplesInChunk(*codec, info.header.chunkAudioBytes());
    }
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (uint8_t(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

const char* layoutName(const PacketHeader& header) { return header.prefixed() ? "prefixed" : "plain"; }


// The codec byte means nothing in a packet without chunks.
std::string codecLabel(const PacketHeader& header) {
    return hasChunks(header) ? audioCodecLabel(header.audioCodec) : "-";
}

void printTextLine(const PacketInfo& info) {
    const PacketHeader& h = info.header;
    std::printf("%6zu %10llu %8d %10u %-8s %-8s %4d %5u %6u %8d %s%s%s\n", info.index,
                (unsigned long long)info.offset, h.length, h.tag, layoutName(h), codecLabel(h).c_str(),
                h.leadingChunks, h.trailingChunks, h.chunkSize, h.videoLength, info.pictureTypes.c_str(),
                info.problem ? "  rejected: " : "", info.problem ? info.problem->c_str() : "");
}

void printJsonLine(const PacketInfo& info, bool first) {
    const PacketHeader& h = info.header;
    std::printf("%s\n    {\"index\": %zu, \"offset\": %llu, \"length\": %d, \"tag\": %u, \"layout\": \"%s\", "
                "\"audio_codec\": %s, \"audio_codec_code\": %u, \"leading_chunks\": %d, \"trailing_chunks\": %u, "
                "\"chunk_size\": %u, \"video_bytes\": %d, \"pictures\": %s, \"problem\": %s}",
                first ? "" : ",", info.index, (unsigned long long)info.offset, h.length, h.tag, layoutName(h),
                hasChunks(h) ? jsonString(codecLabel(h)).c_str() : "null", h.audioCodec, h.leadingChunks, h.trailingChunks,
                h.chunkSize, h.videoLength, jsonString(info.pictureTypes == "-" ? "" : info.pictureTypes).c_str(),
                info.problem ? jsonString(*info.problem).c_str() : "null");
}

size_t pictureCount(const StreamSummary& summary) {
    size_t count = 0;
    for (const auto& [type, n] : summary.pictureTypes) count += n;
    return count;
}

void printTextSummary(const StreamSummary& summary) {
    std::printf("\n%zu packets, %llu bytes\n", summary.packets, (unsigned long long)summary.bytes);
    std::printf("%zu VOPs:", pictureCount(summary));
    for (char type : kVopTypeOrder)
        if (summary.pictureTypes.count(type)) std::printf(" %c %zu", type, summary.pictureTypes.at(type));
    std::printf("\n");
    if (summary.vol)
        std::printf("picture size %dx%d, time base %d%s\n", summary.vol->width, summary.vol->height,
                    summary.vol->timeIncrementResolution, summary.vol->lowDelay ? "" : ", B-pictures allowed");
    else
        std::printf("no VOL header\n");
    for (size_t i = 1; i < summary.sizes.size(); ++i)
        std::printf("picture size changes to %dx%d at packet %zu\n", summary.sizes[i].width, summary.sizes[i].height,
                    summary.sizes[i].packet);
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
}

void printJsonSummary(const StreamSummary& summary) {
    std::printf("\n  ],\n  \"summary\": {\"packets\": %zu, \"bytes\": %llu, \"vops\": %zu, \"vop_types\": {",
                summary.packets, (unsigned long long)summary.bytes, pictureCount(summary));
    const char* separator = "";
    for (char type : kVopTypeOrder) {
        if (!summary.pictureTypes.count(type)) continue;
        std::printf("%s\"%c\": %zu", separator, type, summary.pictureTypes.at(type));
        separator = ", ";
    }
    std::printf("}, ");
    if (summary.vol)
        std::printf("\"width\": %d, \"height\": %d, \"time_base\": %d, \"low_delay\": %s, ", summary.vol->width,
                    summary.vol->height, summary.vol->timeIncrementResolution, summary.vol->lowDelay ? "true" : "false");
    std::printf("\"sizes\": [");
    separator = "";
    for (const SizeChange& size : summary.sizes) {
        std::printf("%s{\"packet\": %zu, \"width\": %d, \"height\": %d}", separator, size.packet, size.width,
                    size.height);
        separator = ", ";
    }
    std::printf("], ");
    std::printf("\"audio\": [");
    separator = "";
    for (const auto& [code, samples] : summary.audioSamples) {
        const AudioCodecInfo* codec = audioCodecByCode(code);
        std::printf("%s{\"codec\": \"%s\", \"samples\": %zu, \"sample_rate\": %d, \"seconds\": %.3f}", separator,
                    codec->name, samples, codec->sampleRate, double(samples) / codec->sampleRate);
        separator = ", ";
    }
    std::printf("], \"rejected\": %zu, \"damage\": [", summary.rejected);
    separator = "";
    for (const DamagedRange& range : summary.damage) {
        std::printf("%s{\"offset\": %llu, \"length\": %llu, \"next_packet\": %zu, \"reason\": %s}", separator,
                    (unsigned long long)range.offset, (unsigned long long)range.length, range.nextPacketIndex,
                    jsonString(range.reason).c_str());
        separator = ", ";
    }
    std::printf("], \"error\": %s}\n}", summary.error.empty() ? "null" : jsonString(summary.error).c_str());
}

// `printed` counts the reports printed before this one.
void infoOne(const InfoOptions& options, const std::string& input, size_t& printed) {
    const bool several = options.inputs.size() > 1;
    PacketReader reader(input, options.strict ? ReadMode::Strict : ReadMode::Recover);
    StreamSummary summary;
    summary.fileSize = reader.fileSize();
    reader.onDamage = [&](const DamagedRange& range) {
        reportDamage(input, range, reader.fileSize());
        summary.damage.push_back(range);
    };
    const size_t position = printed++;
    if (options.json) {
        if (several) std::printf(position == 0 ? "[\n" : ",\n");
        std::printf("{\n  \"file\": %s,\n  \"packets\": [", jsonString(input).c_str());
    } else {
        if (several) std::printf("%sfile %s\n", position == 0 ? "" : "\n", input.c_str());
        std::printf("%6s %10s %8s %10s %-8s %-8s %4s %5s %6s %8s %s\n", "packet", "offset", "length", "tag", "layout",
                    "audio", "lead", "trail", "chunk", "video", "VOPs");
    }
    Packet packet;
    std::optional<m4v::VolHeader> vol;
    bool first = true;
    try {
        while (reader.next(packet)) {
            PacketInfo info = describe(packet, vol, summary);
            add(summary, info);
            if (options.json)
                printJsonLine(info, first);
            else
                printTextLine(info);
            first = false;
        }
    } catch (const DamagedStream& damage) {
        summary.error = damage.what();
    }
    if (options.json)
        printJsonSummary(summary);
    else
        printTextSummary(summary);
    if (options.json && !several) std::printf("\n");
    if (!summary.error.empty()) throw ToolError(summary.error);
}

void runInfo(const InfoOptions& options) {
    size_t printed = 0;
    auto closeArray = [&] {
        if (options.json && options.inputs.size() > 1 && printed) std::printf("\n]\n");
    };
    try {
        runEachInput(options.inputs, [&](const std::string& input, size_t) { infoOne(options, input, printed); });
    } catch (const std::runtime_error&) {
        closeArray();
        throw;
    }
    closeArray();
}

}  // namespace

void addInfoCommand(CLI::App& app) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "List the packets of packet stream files and sum them up.");
    command->add_option("input", options->inputs, "Packet stream files; one report each")->required();
    command->add_flag("--json", options->json, "Print JSON instead of a table (an array of reports for several files)");
    command->add_flag("--strict", options->strict, "Stop at the first damaged packet instead of skipping to the next one");
    command->callback([options] { runInfo(*options); });
}

}  // namespace tarnel
