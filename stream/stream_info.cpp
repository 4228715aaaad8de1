#include "stream/stream_info.h"

#include <cstdio>

#include "stream/picture_clock.h"

namespace tarnel {
namespace {

double seconds(const StreamTime& time) { return double(time.ticks) / time.resolution; }

}  // namespace

void PicturePart::addPicture(const StreamTime& time) {
    ++pictures;
    if (!earliest || time < *earliest) earliest = time;
    if (!latest || *latest < time) latest = time;
    if (last && tracker.vol()) {
        auto step = streamFrameRate(*tracker.vol(), {*last, time});
        if (!rate) rate = step;
        variableRate |= !step || step->num != rate->num || step->den != rate->den;
    }
    last = time;
}

void PicturePart::finish() {
    if (tracker.flushVideo()) addPicture(*tracker.heldPictureTime());
}

std::optional<m4v::FrameRate> PicturePart::pictureRate() const {
    if (variableRate || !tracker.vol()) return std::nullopt;
    return rate ? rate : streamFrameRate(*tracker.vol(), {});
}

double PicturePart::duration() const {
    if (!earliest) return 0;
    auto rate = pictureRate();
    return seconds(*latest) - seconds(*earliest) + (rate ? double(rate->den) / double(rate->num) : 0);
}

size_t StreamSummary::vopCount() const {
    size_t count = 0;
    for (const auto& [type, n] : pictureTypes) count += n;
    return count;
}

bool hasAudioChunks(const PacketHeader& header) { return header.leadingChunks != 0 || header.trailingChunks != 0; }

namespace {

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
    const AudioCodecInfo* codec = hasAudioChunks(info.header) ? audioCodecByCode(info.header.audioCodec) : nullptr;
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

// printf into a string.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    int length = std::snprintf(nullptr, 0, format, args...);
    std::string text(size_t(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.pop_back();
    return text;
}

std::string packetJson(const PacketInfo& info, bool first) {
    const PacketHeader& h = info.header;
    return formatted("%s\n    {\"index\": %zu, \"offset\": %llu, \"length\": %d, \"tag\": %u, \"layout\": \"%s\", "
                     "\"audio_codec\": %s, \"audio_codec_code\": %u, \"leading_chunks\": %d, \"trailing_chunks\": %u, "
                     "\"chunk_size\": %u, \"video_bytes\": %d, \"pictures\": %s, \"problem\": %s}",
                     first ? "" : ",", info.index, (unsigned long long)info.offset, h.length, h.tag,
                     h.prefixed() ? "prefixed" : "plain",
                     hasAudioChunks(h) ? jsonString(audioCodecLabel(h.audioCodec)).c_str() : "null",
                     unsigned(h.audioCodec), h.leadingChunks, h.trailingChunks, h.chunkSize, h.videoLength,
                     jsonString(info.pictureTypes == "-" ? "" : info.pictureTypes).c_str(),
                     info.problem ? jsonString(*info.problem).c_str() : "null");
}

// Joins the pieces `piece` makes of `items` with ", ".
template <typename Items, typename Piece>
std::string joined(const Items& items, Piece piece) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + piece(item);
    return text;
}

std::string summaryJson(const StreamSummary& summary) {
    std::string text = formatted("\n  ],\n  \"summary\": {\"packets\": %zu, \"bytes\": %llu, \"vops\": %zu, ",
                                 summary.packets, (unsigned long long)summary.bytes, summary.vopCount());
    std::string types;
    for (char type : kVopTypeOrder)
        if (summary.pictureTypes.count(type))
            types += formatted("%s\"%c\": %zu", types.empty() ? "" : ", ", type, summary.pictureTypes.at(type));
    text += "\"vop_types\": {" + types + "}, ";
    if (summary.vol)
        text += formatted("\"width\": %d, \"height\": %d, \"time_base\": %d, \"low_delay\": %s, ", summary.vol->width,
                          summary.vol->height, summary.vol->timeIncrementResolution,
                          summary.vol->lowDelay ? "true" : "false");
    text += "\"sizes\": [" + joined(summary.parts, [](const PicturePart& part) {
        auto rate = part.pictureRate();
        std::string rateText = rate ? "\"" + std::to_string(rate->num) + "/" + std::to_string(rate->den) + "\"" : "null";
        return formatted("{\"packet\": %zu, \"width\": %d, \"height\": %d, \"pictures\": %zu, \"picture_rate\": %s, "
                         "\"seconds\": %.3f}",
                         part.packet, part.width, part.height, part.pictures, rateText.c_str(), part.duration());
    }) + "], ";
    text += "\"audio\": [" + joined(summary.audioSamples, [](const std::pair<const uint8_t, size_t>& audio) {
        const AudioCodecInfo* codec = audioCodecByCode(audio.first);
        return formatted("{\"codec\": \"%s\", \"samples\": %zu, \"sample_rate\": %d, \"seconds\": %.3f}", codec->name,
                         audio.second, codec->sampleRate, double(audio.second) / codec->sampleRate);
    }) + "], ";
    text += formatted("\"rejected\": %zu, ", summary.rejected);
    text += "\"damage\": [" + joined(summary.damage, [](const DamagedRange& range) {
        return formatted("{\"offset\": %llu, \"length\": %llu, \"next_packet\": %zu, \"reason\": %s}",
                         (unsigned long long)range.offset, (unsigned long long)range.length, range.nextPacketIndex,
                         jsonString(range.reason).c_str());
    }) + "], ";
    if (summary.tags)
        text += "\"tag_jumps\": [" + joined(summary.tags->jumps(), [](const TagJump& jump) {
            return formatted("{\"packet\": %zu, \"expected_ms\": %lld, \"tag_ms\": %lld}", jump.packetIndex,
                             (long long)jump.expectedMs, (long long)jump.tagMs);
        }) + "], ";
    return text + "\"error\": " + (summary.error.empty() ? "null" : jsonString(summary.error)) + "}\n}";
}

}  // namespace

StreamSummary summarizeStream(PacketReader& reader, const InfoPass& pass) {
    StreamSummary summary;
    summary.fileSize = reader.fileSize();
    if (pass.millisecondTags) summary.tags.emplace();
    reader.onDamage = [&](const DamagedRange& range) {
        if (pass.onDamage) pass.onDamage(range);
        summary.damage.push_back(range);
        if (summary.tags) summary.tags->resumeAtNextTags();
    };
    Packet packet;
    try {
        while (reader.next(packet)) {
            std::optional<StreamTime> pictureTime;
            PacketInfo info = describe(packet, summary, pictureTime);
            std::optional<TagJump> jump = add(summary, info, pictureTime);
            if (jump && pass.onTagJump) pass.onTagJump(*jump);
            if (pass.onPacket) pass.onPacket(info);
        }
    } catch (const DamagedStream& damage) {
        summary.error = renamedFile(damage.what(), reader.path(), pass.name);
    }
    reader.onDamage = nullptr;
    if (!summary.parts.empty()) summary.parts.back().finish();
    return summary;
}

StreamSummary writeInfoJson(PacketReader& reader, const InfoPass& pass,
                            const std::function<void(const std::string&)>& write) {
    write("{\n  \"file\": " + jsonString(pass.name) + ",\n  \"packets\": [");
    InfoPass writing = pass;
    bool first = true;
    writing.onPacket = [&](const PacketInfo& info) {
        write(packetJson(info, first));
        first = false;
        if (pass.onPacket) pass.onPacket(info);
    };
    StreamSummary summary = summarizeStream(reader, writing);
    write(summaryJson(summary));
    return summary;
}

}  // namespace tarnel
