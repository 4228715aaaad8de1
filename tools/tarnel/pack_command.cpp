// tarnel pack: an MPEG-4 Part 2 elementary stream and optional audio to a
// packet stream file, one coded picture per packet. Video the library
// cannot decode is refused.
#include <tarnel/tarnel.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "input/audio_source.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_tracker.h"
#include "input/picture_units.h"
#include "output/output_file.h"
#include "stream/picture_size.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct PackOptions {
    std::vector<std::string> videos;
    std::string audio;
    std::string codec;
    std::string fps;
    std::string tag = "index";
    std::string output;
    bool prefixed = false;
    bool quiet = false;
    bool dryRun = false;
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

// The constant rate the VOPs' times show over the stream's first pictures,
// for a VOL that fixes none (ffmpeg's mpeg4 encoder never fixes one).
std::optional<FrameRate> rateOfPictureTimes(const std::string& video) {
    PictureUnitReader units(video);
    PictureTracker tracker;
    std::vector<StreamTime> times;
    std::vector<uint8_t> unit;
    for (size_t read = 0; read < kRateProbePackets && units.next(unit); ++read)
        if (tracker.yieldsPicture(unit.data(), unit.size()) && tracker.pictureTime())
            times.push_back(*tracker.pictureTime());
    if (!tracker.vol()) return std::nullopt;
    return streamFrameRate(*tracker.vol(), times);
}

FrameRate frameRate(const PackOptions& options, const std::string& video, const std::optional<m4v::VolHeader>& vol) {
    if (!options.fps.empty()) return parseFrameRate(options.fps);
    if (vol) {
        if (vol->fixedTimeIncrement > 0) return *m4v::frameRate(*vol);
        if (auto rate = rateOfPictureTimes(video)) return *rate;
        if (auto rate = m4v::frameRate(*vol)) return *rate;  // a small time base: one tick per picture
        throw ToolError(video + ": the VOL header fixes no frame rate and the pictures' times show no constant one; "
                                "give --fps");
    }
    throw ToolError(video + ": no VOL header; give --fps");
}

struct PacketPlan {
    size_t interval = 0;  // picture interval the packet belongs to
    std::vector<uint8_t> video;
    std::vector<uint8_t> leading;  // whole chunks' audio bytes
    std::vector<uint8_t> trailing;
};

std::vector<uint8_t> buildPacket(const PacketPlan& plan, size_t index, const AudioChunkReader* audio,
                                 const PackOptions& options, const std::string& video, FrameRate rate) {
    const size_t prefix = options.prefixed ? size_t(kChunkPrefixBytes) : 0;
    const size_t audioBytes = audio ? audio->codec().chunkAudioBytes : 1;
    const size_t chunkSize = audio ? audioBytes + prefix : 0;
    const size_t leading = plan.leading.size() / audioBytes, trailing = plan.trailing.size() / audioBytes;
    const size_t chunks = leading + trailing;
    const std::string where = "packet " + std::to_string(index) + ": ";
    if (leading > 127 || trailing > 255) throw ToolError(where + "too many audio chunks for one packet; raise --fps");
    if (audio && chunks * audio->codec().chunkSamples * 2 > size_t(kPcmBufferBytes))
        throw ToolError(where + "its audio would decode to more than " + std::to_string(kPcmBufferBytes) +
                        " bytes of PCM; raise --fps");
    if (plan.video.size() > size_t(kBitstreamBytes))
        throw ToolError(video + ": picture " + std::to_string(index) + " has " + std::to_string(plan.video.size()) +
                        " bytes, more than the library's " + std::to_string(kBitstreamBytes));
    const size_t length = kPacketHeaderBytes + chunks * chunkSize + plan.video.size();
    if (length > size_t(kMaxPacketLength)) throw ToolError(where + "longer than " + std::to_string(kMaxPacketLength) + " bytes");

    PacketHeader header;
    header.layout = options.prefixed ? uint32_t(kPrefixedLayout) : 0;
    header.length = int32_t(length);
    header.tag = options.tag == "ms" ? uint32_t((int64_t(plan.interval) * 1000 * rate.den + rate.num / 2) / rate.num)
                                     : uint32_t(index);
    header.videoLength = int32_t(plan.video.size());
    header.leadingChunks = int8_t(leading);
    header.trailingChunks = uint8_t(trailing);
    header.chunkSize = uint16_t(chunkSize);
    header.audioCodec = audio ? audio->codec().code : 0;

    std::vector<uint8_t> bytes(length, 0);
    writePacketHeader(header, bytes.data());
    uint8_t* cursor = bytes.data() + kPacketHeaderBytes;
    auto putChunks = [&](const std::vector<uint8_t>& audioChunks) {
        for (size_t at = 0; at < audioChunks.size(); at += audioBytes) {
            std::copy_n(audioChunks.data() + at, audioBytes, cursor + prefix);
            cursor += chunkSize;
        }
    };
    putChunks(plan.leading);
    cursor = std::copy(plan.video.begin(), plan.video.end(), cursor);
    putChunks(plan.trailing);
    return bytes;
}

// Refuses a VOL header whose pictures the library cannot decode at all. A
// size it decodes but does not show whole (odd) is packed, for remux, with
// a warning in the words decode refuses it with.
void checkVol(const m4v::VolHeader& vol, const std::string& where) {
    if (vol.width <= 0 || vol.height <= 0)
        throw ToolError(where + "the VOL header describes no rectangular picture; the library decodes rectangular ones");
    const PictureSize size{vol.width, vol.height};
    if (!size.fitsLibrary())
        throw ToolError(where + "picture size " + size.text() + " is larger than the library's 1280x720");
    if (size.refusal()) std::fprintf(stderr, "tarnel: %s%s; packed for remux only\n", where.c_str(), size.refusal()->c_str());
}

struct PackResult {
    size_t packets = 0;
    size_t pictures = 0;  // as decode shows them
    FrameRate rate{0, 1};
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
// video, one per interval that has any; the first such interval's goes to
// the last packet instead when that one gives no picture and belongs to it.
//
// Both inputs are read as the packets are written, a picture at a time;
// `write` takes each packet.
PackResult packStreams(const PackOptions& options, const std::string& videoPath, AudioChunkReader* audio,
                       const std::function<void(const std::vector<uint8_t>&)>& write) {
    PictureUnitReader units(videoPath);
    std::vector<uint8_t> unit;
    const std::string noVop = videoPath + ": no VOP start code (00 00 01 B6): not an MPEG-4 Part 2 elementary stream";
    if (!units.next(unit)) throw ToolError(noVop);
    m4v::PayloadScan firstScan = m4v::scanPayload(unit.data(), unit.size(), std::nullopt);
    if (firstScan.vops.empty()) {
        bool anyVop = false;
        for (size_t offset : m4v::findStartCodes(unit.data(), unit.size())) anyVop |= unit[offset + 3] == m4v::kVopStartCode;
        throw ToolError(anyVop ? videoPath + ": no VOL header ahead of the first VOP, so the library cannot decode it "
                                             "(a stream cut from a longer one?)"
                               : noVop);
    }
    PackResult result;
    result.rate = frameRate(options, videoPath, firstScan.vol);
    const FrameRate rate = result.rate;

    const int64_t interval = audio ? int64_t(audio->codec().sampleRate) * rate.den : 1;  // in rate.num-ths of a sample
    auto chunkInterval = [&](size_t chunk) {
        return size_t(int64_t(chunk) * audio->codec().chunkSamples * rate.num / interval);
    };
    auto chunkLeads = [&](size_t chunk) {
        return 2 * (int64_t(chunk) * audio->codec().chunkSamples * rate.num % interval) < interval;
    };
    // Adds the chunks that start in intervals up to `last` to `plan`.
    auto takeChunks = [&](PacketPlan& plan, size_t last) {
        while (audio && audio->chunksRead() < audio->count() && chunkInterval(audio->chunksRead()) <= last) {
            bool leads = chunkLeads(audio->chunksRead());
            const uint8_t* chunk = audio->next();
            std::vector<uint8_t>& side = leads ? plan.leading : plan.trailing;
            side.insert(side.end(), chunk, chunk + audio->codec().chunkAudioBytes);
        }
    };
    auto emit = [&](const PacketPlan& plan) {
        write(buildPacket(plan, result.packets, audio, options, videoPath, rate));
        ++result.packets;
    };

    PictureTracker tracker;
    std::optional<PacketPlan> pending;  // a unit that gave no picture: the stream may end with it
    size_t unitIndex = 0;
    do {
        m4v::PayloadScan scan = tracker.scan(unit.data(), unit.size());
        if (scan.vol) checkVol(*scan.vol, videoPath + ": picture " + std::to_string(unitIndex) + ": ");
        bool picture = tracker.yieldsPicture(scan, unit.data());
        if (pending) emit(*pending);
        pending.reset();
        PacketPlan plan{result.pictures, std::move(unit), {}, {}};
        if (picture) {
            takeChunks(plan, result.pictures);
            emit(plan);
            ++result.pictures;
        } else {
            pending = std::move(plan);
        }
        unit.clear();
        ++unitIndex;
    } while (units.next(unit));
    result.pictures += tracker.flushVideo() ? 1 : 0;

    // Audio past the pictures that packets give.
    while (audio && audio->chunksRead() < audio->count()) {
        size_t next = chunkInterval(audio->chunksRead());
        if (!pending || pending->interval != next) {
            if (pending) emit(*pending);
            pending = PacketPlan{next, {}, {}, {}};
        }
        takeChunks(*pending, next);
    }
    if (pending) emit(*pending);
    return result;
}

void packOne(const PackOptions& options, const std::string& video) {
    std::optional<AudioChunkReader> audio;
    if (!options.audio.empty()) audio.emplace(options.audio, *audioCodecByName(options.codec));
    AudioChunkReader* chunks = audio ? &*audio : nullptr;

    PackResult result;
    std::string written;
    if (options.dryRun) {
        result = packStreams(options, video, chunks, [](const std::vector<uint8_t>&) {});
        written = video + ": would make";
    } else {
        OutputFile output(options.output);
        result = packStreams(options, video, chunks,
                             [&](const std::vector<uint8_t>& packet) { output.write(packet.data(), packet.size()); });
        output.close();
        written = output.path() + ":";
    }
    if (!options.quiet)
        std::fprintf(stderr, "%s %zu packets, %zu pictures at %lld/%lld fps, %zu %s chunks, %s layout\n", written.c_str(),
                     result.packets, result.pictures, (long long)result.rate.num, (long long)result.rate.den,
                     chunks ? chunks->count() : 0, chunks ? chunks->codec().name : "audio",
                     options.prefixed ? "prefixed" : "plain");
}

void runPack(const PackOptions& options) {
    if (!options.audio.empty() && options.codec.empty()) throw UsageError("pack: --audio needs --codec mulaw|g721|mp2");
    if (options.videos.size() > 1 && !options.dryRun)
        throw UsageError("pack: several --video need --dry-run; a packet stream holds one");
    if (options.output.empty() && !options.dryRun) throw UsageError("pack: give -o for the packet stream, or --dry-run");
    std::vector<std::string> inputs = options.videos;
    if (!options.audio.empty()) inputs.push_back(options.audio);
    protectInputs(inputs);
    if (!options.dryRun) refuseInputAsOutput(options.output);
    runEachInput(options.videos, [&](const std::string& video, size_t) { packOne(options, video); });
}

}  // namespace

void addPackCommand(CLI::App& app) {
    auto options = std::make_shared<PackOptions>();
    CLI::App* command = app.add_subcommand("pack", "Build a packet stream file from an .m4v stream and audio.");
    command->add_option("--video", options->videos,
                        "MPEG-4 Part 2 elementary stream (.m4v), 1280x720 at most; several with --dry-run")
        ->required();
    command->add_option("--audio", options->audio, "Audio: raw mu-law, raw G.721 (g726le 32k) or mp2 frames");
    command->add_option("--codec", options->codec, "Codec of --audio")->check(CLI::IsMember({"mulaw", "g721", "mp2"}));
    command->add_flag("--prefixed", options->prefixed, "Give every chunk the 28-byte prefix (zeros)");
    command->add_option("--tag", options->tag, "Packet tag: the packet index, or the picture time in ms")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->add_option("--fps", options->fps, "Frame rate, e.g. 25 or 30000/1001 (default: the VOL header's, else the pictures' times)");
    command->add_option("-o,--output", options->output, "Packet stream file to write; - is standard output");
    command->add_flag("--dry-run", options->dryRun,
                      "Check the inputs and print what would be packed, one line per --video; write nothing");
    command->add_flag("-q,--quiet", options->quiet, "No summary line");
    command->callback([options] { runPack(*options); });
}

}  // namespace tarnel
