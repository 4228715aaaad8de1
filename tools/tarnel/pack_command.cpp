// tarnel pack: an MPEG-4 Part 2 elementary stream and optional audio to a
// packet stream file, one coded picture per packet.
#include <tarnel/tarnel.h>

#include <cstdio>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "input/audio_source.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "input/read_file.h"
#include "output/output_file.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct PackOptions {
    std::string video;
    std::string audio;
    std::string codec;
    std::string fps;
    std::string tag = "index";
    std::string output;
    bool prefixed = false;
    bool quiet = false;
};

using m4v::FrameRate;

FrameRate parseFrameRate(const std::string& text) {
    long long num = 0, den = 1;
    char tail = 0;
    int fields = std::sscanf(text.c_str(), "%lld/%lld%c", &num, &den, &tail);
    if (!(fields == 1 || fields == 2) || num <= 0 || den <= 0)
        throw ToolError("--fps: '" + text + "' is not a rate such as 25 or 30000/1001");
    return {num, den};
}

FrameRate frameRate(const PackOptions& options, const std::optional<m4v::VolHeader>& vol) {
    if (!options.fps.empty()) return parseFrameRate(options.fps);
    if (vol) {
        if (auto rate = m4v::frameRate(*vol)) return *rate;
    }
    throw ToolError(options.video + (vol ? ": the VOL header does not fix the frame rate" : ": no VOL header") +
                    "; give --fps");
}

struct PacketPlan {
    size_t interval = 0;  // picture interval the packet belongs to
    m4v::Unit video{0, 0};
    std::vector<size_t> leading;  // chunk indices
    std::vector<size_t> trailing;
};

struct PacketPlans {
    std::vector<PacketPlan> packets;
    size_t pictures = 0;  // as decode shows them
};

// Pictures are counted and timed as decode shows them (PictureTracker): a
// unit belongs to the interval of the next picture to be shown, so a unit
// that gives none (the first of a B-picture stream, a not-coded VOP) shares
// the interval of the one after it, and a picture held at the end of a
// B-picture stream gets the interval after the last unit's.
//
// Chunk c starts at c * chunkSamples / rate seconds; it goes to the packet
// that gives the picture of the interval holding that time, ahead of the
// video in the first half of the interval and behind it in the second.
// Audio of intervals that no packet gives gets packets of its own without
// video, one per interval that has any.
PacketPlans planPackets(const std::vector<m4v::Unit>& units, const uint8_t* video, const AudioChunks* audio,
                        FrameRate rate) {
    PacketPlans plans;
    std::vector<size_t> packetOfPicture;
    PictureTracker tracker;
    for (const m4v::Unit& unit : units) {
        plans.packets.push_back({packetOfPicture.size(), unit, {}, {}});
        if (tracker.yieldsPicture(video + unit.begin, unit.end - unit.begin))
            packetOfPicture.push_back(plans.packets.size() - 1);
    }
    plans.pictures = packetOfPicture.size() + (tracker.flushVideo() ? 1 : 0);
    if (!audio) return plans;
    const int64_t interval = int64_t(audio->codec->sampleRate) * rate.den;  // one picture, in rate.num-ths of a sample
    for (size_t chunk = 0; chunk < audio->count(); ++chunk) {
        int64_t start = int64_t(chunk) * audio->codec->chunkSamples * rate.num;
        size_t picture = size_t(start / interval);
        if (picture >= packetOfPicture.size() && plans.packets.back().interval != picture)
            plans.packets.push_back({picture, {0, 0}, {}, {}});
        PacketPlan& plan =
            picture < packetOfPicture.size() ? plans.packets[packetOfPicture[picture]] : plans.packets.back();
        bool leads = 2 * (start % interval) < interval;
        (leads ? plan.leading : plan.trailing).push_back(chunk);
    }
    return plans;
}

std::vector<uint8_t> buildPacket(const PacketPlan& plan, size_t index, const uint8_t* video, const AudioChunks* audio,
                                 const PackOptions& options, FrameRate rate) {
    const size_t prefix = options.prefixed ? size_t(kChunkPrefixBytes) : 0;
    const size_t chunkSize = audio ? audio->codec->chunkAudioBytes + prefix : 0;
    const size_t videoBytes = plan.video.end - plan.video.begin;
    const size_t chunks = plan.leading.size() + plan.trailing.size();
    const std::string where = "packet " + std::to_string(index) + ": ";
    if (plan.leading.size() > 127 || plan.trailing.size() > 255)
        throw ToolError(where + "too many audio chunks for one packet; raise --fps");
    if (audio && chunks * audio->codec->chunkSamples * 2 > size_t(kPcmBufferBytes))
        throw ToolError(where + "its audio would decode to more than " + std::to_string(kPcmBufferBytes) +
                        " bytes of PCM; raise --fps");
    if (videoBytes > size_t(kBitstreamBytes))
        throw ToolError(options.video + ": picture " + std::to_string(index) + " has " + std::to_string(videoBytes) +
                        " bytes, more than the library's " + std::to_string(kBitstreamBytes));
    const size_t length = kPacketHeaderBytes + chunks * chunkSize + videoBytes;
    if (length > size_t(kMaxPacketLength)) throw ToolError(where + "longer than " + std::to_string(kMaxPacketLength) + " bytes");

    PacketHeader header;
    header.layout = options.prefixed ? uint32_t(kPrefixedLayout) : 0;
    header.length = int32_t(length);
    header.tag = options.tag == "ms" ? uint32_t((int64_t(plan.interval) * 1000 * rate.den + rate.num / 2) / rate.num)
                                     : uint32_t(index);
    header.videoLength = int32_t(videoBytes);
    header.leadingChunks = int8_t(plan.leading.size());
    header.trailingChunks = uint8_t(plan.trailing.size());
    header.chunkSize = uint16_t(chunkSize);
    header.audioCodec = audio ? audio->codec->code : 0;

    std::vector<uint8_t> bytes(length, 0);
    writePacketHeader(header, bytes.data());
    uint8_t* cursor = bytes.data() + kPacketHeaderBytes;
    auto putChunks = [&](const std::vector<size_t>& indices) {
        for (size_t chunk : indices) {
            std::copy_n(audio->chunk(chunk), audio->codec->chunkAudioBytes, cursor + prefix);
            cursor += chunkSize;
        }
    };
    putChunks(plan.leading);
    cursor = std::copy(video + plan.video.begin, video + plan.video.end, cursor);
    putChunks(plan.trailing);
    return bytes;
}

void runPack(const PackOptions& options) {
    const AudioCodecInfo* codec = nullptr;
    if (!options.audio.empty()) {
        if (options.codec.empty()) throw ToolError("pack: --audio needs --codec mulaw|g721|mp2");
        codec = audioCodecByName(options.codec);
    }
    std::vector<uint8_t> video = readWholeFile(options.video);
    std::vector<m4v::Unit> units = m4v::splitPictures(video.data(), video.size());
    if (units.empty() || m4v::scanPayload(video.data(), video.size(), std::nullopt).vops.empty())
        throw ToolError(options.video + ": no VOP start code (00 00 01 B6): not an MPEG-4 Part 2 elementary stream");
    auto firstScan = m4v::scanPayload(video.data() + units[0].begin, units[0].end - units[0].begin, std::nullopt);
    FrameRate rate = frameRate(options, firstScan.vol);

    std::optional<AudioChunks> audio;
    if (codec) audio = readAudioChunks(options.audio, *codec);
    const AudioChunks* chunks = audio ? &*audio : nullptr;

    PacketPlans plans = planPackets(units, video.data(), chunks, rate);
    OutputFile output(options.output);
    for (size_t index = 0; index < plans.packets.size(); ++index) {
        std::vector<uint8_t> packet = buildPacket(plans.packets[index], index, video.data(), chunks, options, rate);
        output.write(packet.data(), packet.size());
    }
    output.close();
    if (!options.quiet)
        std::fprintf(stderr, "%s: %zu packets, %zu pictures at %lld/%lld fps, %zu %s chunks, %s layout\n",
                     output.path().c_str(), plans.packets.size(), plans.pictures, (long long)rate.num, (long long)rate.den,
                     chunks ? chunks->count() : 0, codec ? codec->name : "audio", options.prefixed ? "prefixed" : "plain");
}

}  // namespace

void addPackCommand(CLI::App& app) {
    auto options = std::make_shared<PackOptions>();
    CLI::App* command = app.add_subcommand("pack", "Build a packet stream file from an .m4v stream and audio.");
    command->add_option("--video", options->video, "MPEG-4 Part 2 elementary stream (.m4v)")->required();
    command->add_option("--audio", options->audio, "Audio: raw mu-law, raw G.721 (g726le 32k) or mp2 frames");
    command->add_option("--codec", options->codec, "Codec of --audio")->check(CLI::IsMember({"mulaw", "g721", "mp2"}));
    command->add_flag("--prefixed", options->prefixed, "Give every chunk the 28-byte prefix (zeros)");
    command->add_option("--tag", options->tag, "Packet tag: the packet index, or the picture time in ms")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->add_option("--fps", options->fps, "Frame rate, e.g. 25 or 30000/1001 (default: the VOL header)");
    command->add_option("-o,--output", options->output, "Packet stream file to write; - is standard output")->required();
    command->add_flag("-q,--quiet", options->quiet, "No summary line");
    command->callback([options] { runPack(*options); });
}

}  // namespace tarnel
