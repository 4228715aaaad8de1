// tarnel info: what every packet of a packet stream file holds.
#include <cstdio>
#include <map>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_tracker.h"
#include "stream/tag_clock.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct InfoOptions {
    std::vector<std::string> inputs;
    bool json = false;
    bool strict = false;
    std::string tag = "index";
};

// The order the summary lists VOP types in.
constexpr char kVopTypeOrder[] = {'I', 'P', 'B', 'S', 'N'};

double seconds(const StreamTime& time) { return double(time.ticks) / time.resolution; }

// The pictures of one picture size, counted and timed as decode shows them:
// a VOL of another size starts a new part, as it starts a new decoder.
struct PicturePart {
    size_t packet = 0;  // whose VOL starts it
    int width = 0;
    int height = 0;
    PictureTracker tracker;
    size_t pictures = 0;
    std::optional<StreamTime> first, last;
    std::optional<m4v::FrameRate> rate;  // the step between pictures, while it stays one
    bool variableRate = false;

    void addPicture(const StreamTime& time) {
        ++pictures;
        if (!first) first = time;
        if (last && tracker.vol()) {
            auto step = streamFrameRate(*tracker.vol(), {*last, time});
            if (!rate) rate = step;
            variableRate |= !step || step->num != rate->num || step->den != rate->den;
        }
        last = time;
    }
    // The picture a B-picture stream holds comes out at the part's end.
    void finish() {
        if (tracker.flushVideo()) addPicture(*tracker.heldPictureTime());
    }
    std::optional<m4v::FrameRate> pictureRate() const {
        if (variableRate || !tracker.vol()) return std::nullopt;
        return rate ? rate : streamFrameRate(*tracker.vol(), {});
    }
    // From the first picture's time to the end of the last one's.
    double duration() const {
        if (!first) return 0;
        auto rate = pictureRate();
        return seconds(*last) - seconds(*first) + (rate ? double(rate->den) / double(rate->num) : 0);
    }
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
    std::vector<PicturePart> parts;
    std::map<uint8_t, size_t> audioSamples;  // by codec code
    const AudioCodecInfo* audioCodec = nullptr;  // of the audio so far
    size_t audioPartSamples = 0;                 // since that codec took over
    std::optional<TagClock> tags;                // with millisecond tags
    size_t rejected = 0;
    std::vector<DamagedRange> damage;
    uint64_t fileSize = 0;
    std::string error;
};

bool hasChunks(const PacketHeader& header) { return header.leadingChunks != 0 || header.trailingChunks != 0; }

// Follows the packet's video: its VOP types, the picture sizes and the
// pictures it gives.
PacketInfo describe(const Packet& packet, StreamSummary& summary, std::optional<StreamTime>& pictureTime) {
    PacketInfo info{packet.index, packet.offset, packet.header, "", packetLayoutProblem(packet.header)};
    if (!info.problem) {
        const uint8_t* video = packet.video();
        const size_t size = size_t(packet.header.videoLength);
        m4v::PayloadScan scan = summary.parts.empty() ? m4v::scanPayload(video, size, std::nullopt)
                                                      : summary.parts.back().tracker.scan(video, size);
        if (scan.vol) {
            if (!summary.vol) summary.vol = scan.vol;
            if (summary.parts.empty() || summary.parts.back().width != scan.vol->width ||
                summary.parts.back().height != scan.vol->height) {
                if (!summary.parts.empty()) summary.parts.back().finish();
                summary.parts.emplace_back();
                summary.parts.back().packet = packet.index;
                summary.parts.back().width = scan.vol->width;
                summary.parts.back().height = scan.vol->height;
            }
        }
        if (!summary.parts.empty()) {
            PicturePart& part = summary.parts.back();
            if (part.tracker.yieldsPicture(scan, video)) {
                pictureTime = part.tracker.pictureTime();
                part.addPicture(*pictureTime);
            }
        }
        for (const m4v::Vop& vop : scan.vops) info.pictureTypes += char(vop.type);
    }
    if (info.pictureTypes.empty()) info.pictureTypes = "-";
    return info;
}


// Counts the packet in; returns a jump of millisecond tags it makes.
std::optional<TagJump> add(StreamSummary& summary, const PacketInfo& info, const std::optional<StreamTime>& pictureTime) {
    ++summary.packets;
    summary.bytes += uint64_t(info.header.length);
    if (info.problem) {
        ++summary.rejected;
        return std::nullopt;
    }
    for (char type : info.pictureTypes)
        if (type != '-') ++summary.pictureTypes[type];
    const AudioCodecInfo* codec = hasChunks(info.header) ? audioCodecByCode(info.header.audioCodec) : nullptr;
    std::optional<StreamTime> audioTime;
    if (codec) {
        if (codec != summary.audioCodec) summary.audioPartSamples = 0;
        summary.audioCodec = codec;
        audioTime = StreamTime{int64_t(summary.audioPartSamples), codec->sampleRate};
        size_t chunks = size_t(info.header.leadingChunks) + info.header.trailingChunks;
        size_t samples = chunks * samplesInChunk(*codec, info.header.chunkAudioBytes());
        summary.audioSamples[codec->code] += samples;
        summary.audioPartSamples += samples;
    }
    if (!summary.tags) return std::nullopt;
    return summary.tags->follow(info.index, info.header.tag, pictureTime, audioTime);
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
    if (summary.tags) {
        std::printf("%zu jumps in the millisecond tags\n", summary.tags->jumps().size());
        for (const TagJump& jump : summary.tags->jumps()) std::printf("tags jump: %s\n", describeTagJump(jump).c_str());
    }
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
    for (const PicturePart& part : summary.parts) {
        auto rate = part.pictureRate();
        std::string rateText = rate ? "\"" + std::to_string(rate->num) + "/" + std::to_string(rate->den) + "\"" : "null";
        std::printf("%s{\"packet\": %zu, \"width\": %d, \"height\": %d, \"pictures\": %zu, \"picture_rate\": %s, "
                    "\"seconds\": %.3f}",
                    separator, part.packet, part.width, part.height, part.pictures, rateText.c_str(), part.duration());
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
    std::printf("], ");
    if (summary.tags) {
        std::printf("\"tag_jumps\": [");
        separator = "";
        for (const TagJump& jump : summary.tags->jumps()) {
            std::printf("%s{\"packet\": %zu, \"expected_ms\": %lld, \"tag_ms\": %lld}", separator, jump.packetIndex,
                        (long long)jump.expectedMs, (long long)jump.tagMs);
            separator = ", ";
        }
        std::printf("], ");
    }
    std::printf("\"error\": %s}\n}", summary.error.empty() ? "null" : jsonString(summary.error).c_str());
}

// `printed` counts the reports printed before this one.
void infoOne(const InfoOptions& options, const std::string& input, size_t& printed) {
    const bool several = options.inputs.size() > 1;
    PacketReader reader(input, options.strict ? ReadMode::Strict : ReadMode::Recover);
    StreamSummary summary;
    summary.fileSize = reader.fileSize();
    if (options.tag == "ms") summary.tags.emplace();
    reader.onDamage = [&](const DamagedRange& range) {
        reportDamage(input, range, reader.fileSize());
        summary.damage.push_back(range);
        if (summary.tags) summary.tags->resumeAtNextTags();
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
    bool first = true;
    try {
        while (reader.next(packet)) {
            std::optional<StreamTime> pictureTime;
            PacketInfo info = describe(packet, summary, pictureTime);
            if (auto jump = add(summary, info, pictureTime)) reportTagJump(input, *jump);
            if (options.json)
                printJsonLine(info, first);
            else
                printTextLine(info);
            first = false;
        }
    } catch (const DamagedStream& damage) {
        summary.error = damage.what();
    }
    if (!summary.parts.empty()) summary.parts.back().finish();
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
    command->add_option("--tag", options->tag,
                        "What the packet tags count: packets, or milliseconds (checked against the pictures' and the "
                        "audio's own clocks; jumps are reported)")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->callback([options] { runInfo(*options); });
}

}  // namespace tarnel
