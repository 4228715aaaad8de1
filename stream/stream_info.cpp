/*
 * Reads a packet stream once and sums it up, as a struct or as JSON written while reading. For
 * each packet, describe scans the video, opens a picture part when the VOL brings another size and
 * asks that part's tracker for a picture; add then counts the result and checks the tag against
 * the clocks. The StreamSummary carries the state from one packet to the next, so packets must
 * come in file order. The last part is finished after the last packet, since a picture its tracker
 * still holds comes out only then.
 */
#include "stream/stream_info.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "stream/picture_clock.h"

namespace tarnel {
namespace {

double seconds(const StreamTime& time) { return double(time.ticks) / time.resolution; }

}  // namespace

// Widens the part's time span by one picture and compares the step from the picture before it with
// the rate so far.
void PicturePart::addPicture(const StreamTime& time, bool corruptedPicture) {
    ++pictures;
    corrupted += corruptedPicture;
    if (!earliest || time < *earliest) earliest = time;
    if (!latest || *latest < time) latest = time;
    if (last && tracker.vol()) {
        auto step = streamFrameRate(*tracker.vol(), {*last, time});
        if (!rate) rate = step;
        // The first step sets the rate; a later one that differs, or any that gives no rate, marks
        // the part variable for good. num and den are compared one by one, so 25/1 and 50/2 would
        // count as different.
        variableRate |= !step || step->num != rate->num || step->den != rate->den;
    }
    // Set last of all: the step above still needs the previous picture's time.
    last = time;
}

// Called once for each part: by describe when the next size begins, by summarizeStream for the
// last one.
void PicturePart::finish() {
    if (tracker.flushVideo()) addPicture(*tracker.heldPictureTime(), tracker.heldPictureCorrupted());
}

// Empty for a variable part or one without a VOL. While no two pictures have given a step, the
// rate comes from the VOL alone.
std::optional<m4v::FrameRate> PicturePart::pictureRate() const {
    if (variableRate || !tracker.vol()) return std::nullopt;
    return rate ? rate : streamFrameRate(*tracker.vol(), {});
}

// 25 pictures at 25/1 have times from 0 to 0.96 s; the last one's own 0.04 s makes it 1 s. Without
// a rate the last picture adds nothing.
double PicturePart::duration() const {
    if (!earliest) return 0;
    auto rate = pictureRate();
    return seconds(*latest) - seconds(*earliest) + (rate ? double(rate->den) / double(rate->num) : 0);
}

size_t StreamSummary::corruptedPictures() const {
    size_t count = 0;
    for (const PicturePart& part : parts) count += part.corrupted;
    return count;
}

// Counts coded VOPs, whereas the parts count the pictures that come out, so the two numbers can
// differ.
size_t StreamSummary::vopCount() const {
    size_t count = 0;
    for (const auto& [type, n] : pictureTypes) count += n;
    return count;
}

bool hasAudioChunks(const PacketHeader& header) { return header.leadingChunks != 0 || header.trailingChunks != 0; }

namespace {

// Follows the packet's video: its VOP types, the picture sizes and the
// pictures it gives.
PacketInfo describe(const Packet& packet, bool videoDamaged, StreamSummary& summary,
                    std::optional<StreamTime>& pictureTime) {
    PacketInfo info{packet.index, packet.offset, packet.header, "", packetLayoutProblem(packet.header)};
    // The video pointer and length are used only once the layout check has found no problem.
    if (!info.problem) {
        const uint8_t* video = packet.video();
        const size_t size = size_t(packet.header.videoLength);
        // Before the first VOL there is no part and so no tracker; the payload is then scanned
        // without any earlier VOL.
        m4v::PayloadScan scan = summary.parts.empty() ? m4v::scanPayload(video, size, std::nullopt)
                                                      : summary.parts.back().tracker.scan(video, size);
        if (scan.vol) {
            if (!summary.vol) summary.vol = scan.vol;
            // Only the latest part is compared: a repeated VOL of the same size goes on in it,
            // while a return to an earlier size opens a new part.
            if (summary.parts.empty() || summary.parts.back().width != scan.vol->width ||
                summary.parts.back().height != scan.vol->height) {
                // The held picture has to be counted before emplace_back, after which back() is
                // the new part.
                if (!summary.parts.empty()) summary.parts.back().finish();
                summary.parts.emplace_back();
                summary.parts.back().packet = packet.index;
                summary.parts.back().width = scan.vol->width;
                summary.parts.back().height = scan.vol->height;
            }
        }
        const bool loss = summary.lossWatch.follow(packet.header, scan, packet.skippedBefore);
        summary.losses += loss;
        if (!summary.parts.empty()) {
            PicturePart& part = summary.parts.back();
            // The tracker must know of the loss before it is asked for this packet's picture, or
            // that picture would be judged without it.
            if (loss) part.tracker.noteLoss();
            if (part.tracker.yieldsPicture(scan, video, videoDamaged)) {
                pictureTime = part.tracker.pictureTime();
                part.addPicture(*pictureTime, part.tracker.pictureCorrupted());
            }
        }
        for (const m4v::Vop& vop : scan.vops) info.pictureTypes += char(vop.type);
        if (videoDamaged) summary.videoDamaged.push_back(packet.index);
    } else {
        // A rejected packet still passes through the loss watch, with an empty scan, so that what
        // was skipped before it is taken into account.
        summary.losses += summary.lossWatch.follow(packet.header, {}, packet.skippedBefore);
    }
    if (info.pictureTypes.empty()) info.pictureTypes = "-";
    return info;
}

// Counts the packet in; returns a jump of millisecond tags it makes.
std::optional<TagJump> add(StreamSummary& summary, const PacketInfo& info, const std::optional<StreamTime>& pictureTime) {
    ++summary.packets;
    summary.bytes += uint64_t(info.header.length);
    // Rejected packets count towards packets and bytes, but give no VOPs, no samples and no tag
    // reading.
    if (info.problem) {
        ++summary.rejected;
        return std::nullopt;
    }
    for (char type : info.pictureTypes)
        if (type != '-') ++summary.pictureTypes[type];
    const AudioCodecInfo* codec = hasAudioChunks(info.header) ? audioCodecByCode(info.header.audioCodec) : nullptr;
    std::optional<StreamTime> audioTime;
    if (codec) {
        // A change of codec starts the position over at 0; audioSamples keeps its totals per codec
        // code.
        if (codec != summary.audioCodec) summary.audioPartSamples = 0;
        summary.audioCodec = codec;
        // The position before this packet's own samples, so it is taken before they are added.
        // With 8000 samples behind it at 8000 Hz, a packet of 800 is checked at 1 s and leaves the
        // count at 8800.
        audioTime = StreamTime{int64_t(summary.audioPartSamples), codec->sampleRate};
        const size_t samples = size_t(packetAudioSamples(info.header, *codec));
        summary.audioSamples[codec->code] += samples;
        summary.audioPartSamples += samples;
    }
    if (!summary.tags) return std::nullopt;
    return summary.tags->follow(info.index, info.header.tag, pictureTime, audioTime);
}

using Json = nlohmann::ordered_json;

// One value as JSON text; bytes that are not UTF-8 (a file name) are
// replaced rather than refused.
std::string jsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Seconds to the millisecond.
double rounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// Json() becomes null. audio_codec is null in a packet without chunks, while audio_codec_code
// gives the header's byte either way.
Json packetJson(const PacketInfo& info) {
    const PacketHeader& h = info.header;
    return {{"index", info.index},
            {"offset", info.offset},
            {"length", h.length},
            {"tag", h.tag},
            {"layout", h.prefixed() ? "prefixed" : "plain"},
            {"audio_codec", hasAudioChunks(h) ? Json(audioCodecLabel(h.audioCodec)) : Json()},
            {"audio_codec_code", h.audioCodec},
            {"leading_chunks", h.leadingChunks},
            {"trailing_chunks", h.trailingChunks},
            {"chunk_size", h.chunkSize},
            {"video_bytes", h.videoLength},
            {"pictures", info.pictureTypes == "-" ? "" : info.pictureTypes},
            {"problem", info.problem ? Json(*info.problem) : Json()}};
}

// Some keys depend on the stream: width, height, time_base and low_delay need a VOL, and tag_jumps
// needs the tag check. An empty tag_jumps therefore means checked and none found.
Json summaryJson(const StreamSummary& summary) {
    Json json = {{"packets", summary.packets}, {"bytes", summary.bytes}, {"vops", summary.vopCount()}};
    Json types = Json::object();
    // ordered_json keeps the order of insertion, so types come out in kVopTypeOrder; types not met
    // are left out.
    for (char type : kVopTypeOrder)
        if (summary.pictureTypes.count(type)) types[std::string(1, type)] = summary.pictureTypes.at(type);
    json["vop_types"] = types;
    if (summary.vol) {
        json["width"] = summary.vol->width;
        json["height"] = summary.vol->height;
        json["time_base"] = summary.vol->timeIncrementResolution;
        json["low_delay"] = summary.vol->lowDelay;
    }
    Json sizes = Json::array();
    for (const PicturePart& part : summary.parts) {
        auto rate = part.pictureRate();
        sizes.push_back({{"packet", part.packet},
                         {"width", part.width},
                         {"height", part.height},
                         {"pictures", part.pictures},
                         {"corrupted", part.corrupted},
                         {"picture_rate", rate ? Json(std::to_string(rate->num) + "/" + std::to_string(rate->den)) : Json()},
                         {"seconds", rounded(part.duration())}});
    }
    json["sizes"] = sizes;
    Json audio = Json::array();
    for (const auto& [code, samples] : summary.audioSamples) {
        // Not null: add enters only codes of codecs that this lookup found.
        const AudioCodecInfo* codec = audioCodecByCode(code);
        audio.push_back({{"codec", codec->name},
                         {"samples", samples},
                         {"sample_rate", codec->sampleRate},
                         {"seconds", rounded(double(samples) / codec->sampleRate)}});
    }
    json["audio"] = audio;
    json["rejected"] = summary.rejected;
    Json damage = Json::array();
    for (const DamagedRange& range : summary.damage)
        damage.push_back({{"offset", range.offset},
                          {"length", range.length},
                          {"next_packet", range.nextPacketIndex},
                          {"reason", range.reason}});
    json["damage"] = damage;
    json["losses"] = summary.losses;
    json["corrupted_pictures"] = summary.corruptedPictures();
    json["video_damaged"] = summary.videoDamaged;
    if (summary.tags) {
        Json jumps = Json::array();
        for (const TagJump& jump : summary.tags->jumps())
            jumps.push_back({{"packet", jump.packetIndex}, {"expected_ms", jump.expectedMs}, {"tag_ms", jump.tagMs}});
        json["tag_jumps"] = jumps;
    }
    json["error"] = summary.error.empty() ? Json() : Json(summary.error);
    return json;
}

}  // namespace

StreamSummary summarizeStream(PacketReader& reader, const InfoPass& pass) {
    StreamSummary summary;
    if (pass.millisecondTags) summary.tags.emplace();
    // The caller hears of the range first, then it is recorded. Both tag clocks start afresh after
    // it, so the time it took away is not reported as a jump as well.
    reader.onDamage = [&](const DamagedRange& range) {
        if (pass.onDamage) pass.onDamage(range);
        summary.damage.push_back(range);
        if (summary.tags) summary.tags->resumeAtNextTags();
    };
    auto each = [&](const Packet& packet, bool videoDamaged) {
        std::optional<StreamTime> pictureTime;
        PacketInfo info = describe(packet, videoDamaged, summary, pictureTime);
        std::optional<TagJump> jump = add(summary, info, pictureTime);
        if (jump && pass.onTagJump) pass.onTagJump(*jump);
        if (pass.onPacket) pass.onPacket(info);
    };
    try {
        if (pass.decode) {
            pass.decode(reader, each);
        } else {
            Packet packet;
            while (reader.next(packet)) each(packet, false);
        }
    } catch (const DamagedStream& damage) {
        // What was counted before the damage stays in the summary; the message is changed to name
        // the file as the pass does.
        summary.error = renamedFile(damage.what(), reader.path(), pass.name);
    }
    // The handler refers to this function's locals, so the reader must not keep it past the
    // return.
    reader.onDamage = nullptr;
    summary.fileSize = reader.fileSize();  // a live input's is known once it has ended
    if (!summary.parts.empty()) summary.parts.back().finish();
    return summary;
}

StreamSummary writeInfoJson(PacketReader& reader, const InfoPass& pass,
                            const std::function<void(const std::string&)>& write) {
    // The report is written as the packets are read, one packet's object a
    // line, so a long file's report needs no more memory than a short one's.
    write("{\n  \"file\": " + jsonText(pass.name) + ",\n  \"packets\": [");
    InfoPass writing = pass;
    bool first = true;
    // Wraps the caller's onPacket, which still gets its call after the object is written. The
    // comma goes ahead of each object but the first, because nothing tells here whether a packet
    // is the last.
    writing.onPacket = [&](const PacketInfo& info) {
        write((first ? "\n    " : ",\n    ") + jsonText(packetJson(info)));
        first = false;
        if (pass.onPacket) pass.onPacket(info);
    };
    StreamSummary summary = summarizeStream(reader, writing);
    // Reached after a strict reader's error too, since summarizeStream returns that in the
    // summary: the array and the object are closed and the report stays valid JSON.
    write("\n  ],\n  \"summary\": " + jsonText(summaryJson(summary)) + "\n}");
    return summary;
}

}  // namespace tarnel
