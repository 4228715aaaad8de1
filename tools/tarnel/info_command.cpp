// tarnel info: what every packet of a packet stream file holds.
#include <cstdio>
#include <map>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct InfoOptions {
    std::string input;
    bool json = false;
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
    std::optional<m4v::VolHeader> vol;
    std::map<uint8_t, size_t> audioSamples;  // by codec code
    size_t rejected = 0;
    std::string error;
};

PacketInfo describe(const Packet& packet, std::optional<m4v::VolHeader>& vol) {
    PacketInfo info{packet.index, packet.offset, packet.header, "", packetLayoutProblem(packet.header)};
    if (!info.problem) {
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
        if (scan.vol && !vol) vol = scan.vol;
        for (const m4v::Vop& vop : scan.vops) info.pictureTypes += char(vop.type);
    }
    if (info.pictureTypes.empty()) info.pictureTypes = "-";
    return info;
}

void add(StreamSummary& summary, const PacketInfo& info) {
    ++summary.packets;
    summary.bytes += uint64_t(info.header.length);
    if (info.problem) {
        ++summary.rejected;
        return;
    }
    for (char type : info.pictureTypes)
        if (type != '-') ++summary.pictureTypes[type];
    if (const AudioCodecInfo* codec = audioCodecByCode(info.header.audioCodec)) {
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

bool hasChunks(const PacketHeader& header) { return header.leadingChunks != 0 || header.trailingChunks != 0; }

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
    for (const auto& [type, n] : summary.pictureTypes) std::printf(" %c %zu", type, n);
    std::printf("\n");
    if (summary.vol)
        std::printf("picture size %dx%d, time base %d%s\n", summary.vol->width, summary.vol->height,
                    summary.vol->timeIncrementResolution, summary.vol->lowDelay ? "" : ", B-pictures allowed");
    else
        std::printf("no VOL header\n");
    for (const auto& [code, samples] : summary.audioSamples) {
        const AudioCodecInfo* codec = audioCodecByCode(code);
        std::printf("audio %s: %zu samples, %.2f s at %d Hz\n", codec->name, samples,
                    double(samples) / codec->sampleRate, codec->sampleRate);
    }
    std::printf("%zu packets the library would reject\n", summary.rejected);
}

void printJsonSummary(const StreamSummary& summary) {
    std::printf("\n  ],\n  \"summary\": {\"packets\": %zu, \"bytes\": %llu, \"vops\": %zu, \"vop_types\": {",
                summary.packets, (unsigned long long)summary.bytes, pictureCount(summary));
    const char* separator = "";
    for (const auto& [type, n] : summary.pictureTypes) {
        std::printf("%s\"%c\": %zu", separator, type, n);
        separator = ", ";
    }
    std::printf("}, ");
    if (summary.vol)
        std::printf("\"width\": %d, \"height\": %d, \"time_base\": %d, \"low_delay\": %s, ", summary.vol->width,
                    summary.vol->height, summary.vol->timeIncrementResolution, summary.vol->lowDelay ? "true" : "false");
    std::printf("\"audio\": [");
    separator = "";
    for (const auto& [code, samples] : summary.audioSamples) {
        const AudioCodecInfo* codec = audioCodecByCode(code);
        std::printf("%s{\"codec\": \"%s\", \"samples\": %zu, \"sample_rate\": %d, \"seconds\": %.3f}", separator,
                    codec->name, samples, codec->sampleRate, double(samples) / codec->sampleRate);
        separator = ", ";
    }
    std::printf("], \"rejected\": %zu, \"error\": %s}\n}\n", summary.rejected,
                summary.error.empty() ? "null" : jsonString(summary.error).c_str());
}

void runInfo(const InfoOptions& options) {
    PacketReader reader(options.input, ReadMode::Strict);
    StreamSummary summary;
    if (options.json)
        std::printf("{\n  \"file\": %s,\n  \"packets\": [", jsonString(options.input).c_str());
    else
        std::printf("%6s %10s %8s %10s %-8s %-8s %4s %5s %6s %8s %s\n", "packet", "offset", "length", "tag", "layout",
                    "audio", "lead", "trail", "chunk", "video", "VOPs");
    Packet packet;
    std::optional<m4v::VolHeader> vol;
    try {
        while (reader.next(packet)) {
            PacketInfo info = describe(packet, vol);
            add(summary, info);
            if (options.json)
                printJsonLine(info, info.index == 0);
            else
                printTextLine(info);
        }
    } catch (const DamagedStream& damage) {
        summary.error = damage.what();
    }
    summary.vol = vol;
    if (options.json)
        printJsonSummary(summary);
    else
        printTextSummary(summary);
    if (!summary.error.empty()) throw ToolError(summary.error);
}

}  // namespace

void addInfoCommand(CLI::App& app) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "List the packets of a packet stream file and sum them up.");
    command->add_option("input", options->input, "Packet stream file")->required();
    command->add_flag("--json", options->json, "Print JSON instead of a table");
    command->callback([options] { runInfo(*options); });
}

}  // namespace tarnel
