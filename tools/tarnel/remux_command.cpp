// tarnel remux: a packet stream file to Matroska, MP4 or QuickTime, the
// video copied picture for picture, the audio copied or as exact PCM.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "commands.h"
#include "output/numbered_path.h"
#include "progress.h"
#include "remux/audio_track.h"
#include "remux/container_file.h"
#include "remux/video_track.h"
#include "remux_file.h"
#include "stream/audio_codec.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "stream_decoder.h"
#include "tool_error.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tarnel {
namespace {

const char* containerLabel(const AVOutputFormat* format) {
    std::string name = format->name;
    return name == "matroska" ? "Matroska" : name == "mp4" ? "MP4" : "QuickTime";
}

// Copy where the container holds the codec as it is (G.721 is left out:
// other decoders do not give the library's samples), else FLAC, else PCM.
AudioMode chooseAudioMode(const std::string& requested, const AudioCodecInfo& codec, const AVOutputFormat* format,
                          const std::string& path) {
    auto holds = [&](AudioMode mode) { return containerHolds(format, containerAudioCodec(codec, mode)); };
    if (requested.empty()) {
        if (codec.code != kAudioCodecG721 && holds(AudioMode::Copy)) return AudioMode::Copy;
        return holds(AudioMode::Flac) ? AudioMode::Flac : AudioMode::Pcm;
    }
    AudioMode mode = requested == "copy" ? AudioMode::Copy : requested == "pcm" ? AudioMode::Pcm : AudioMode::Flac;
    if (!holds(mode))
        throw UsageError(path + ": " + containerLabel(format) + " cannot hold " + codec.name + " audio as --audio " +
                        requested + "; try another --audio or container");
    return mode;
}

struct StreamStart {
    std::optional<m4v::VolHeader> vol;
    std::vector<uint8_t> headers;  // ahead of the first picture
};

// The file's first VOL header with a picture size, reading until one is found.
StreamStart firstStreamStart(const std::string& path) {
    PacketReader reader(path);
    Packet packet;
    for (size_t read = 0; (!reader.live() || read < kLiveProbePackets) && reader.next(packet); ++read) {
        if (packetLayoutProblem(packet.header)) continue;
        const uint8_t* video = packet.video();
        size_t size = size_t(packet.header.videoLength);
        if (auto vol = sizedVol(m4v::scanPayload(video, size, std::nullopt))) return {vol, streamHeaders(video, size)};
    }
    return {};
}

// One output file: the pictures of one picture size and the audio beside them.
class OutputSegment {
public:
    OutputSegment(std::unique_ptr<ContainerFile> file, const std::optional<m4v::VolHeader>& vol,
                  const std::vector<uint8_t>& headers, const AudioCodecInfo* codec, AudioMode mode,
                  const RemuxOptions& options, bool live)
        : file_(std::move(file)), codec_(codec), followTags_(options.tag == "ms") {
        if (live) file_->writeAsItArrives();
        const TagClock* tags = followTags_ ? &tagClock_ : nullptr;
        if (vol) video_.emplace(*file_, *vol, headers, tags);
        if (codec) audio_.emplace(*file_, *codec, mode, tags);
        if (vol) size_ = {vol->width, vol->height};
    }

    // The packet, its video scanned with the VOL before it. Returns a jump
    // in the tags it shows.
    std::optional<TagJump> add(const Packet& packet, const m4v::PayloadScan& scan) {
        const uint8_t* video = packet.video();
        size_t size = size_t(packet.header.videoLength);
        std::optional<TagJump> jump;
        if (followTags_) {
            bool picture = video_ && size && tracker_.yieldsPicture(scan, video);
            std::optional<StreamTime> audio;
            if (audio_ && packet.header.leadingChunks + packet.header.trailingChunks > 0)
                audio = StreamTime{audio_->samples(), codec_->sampleRate};
            jump = tagClock_.follow(packet.index, packet.header.tag,
                                    picture ? tracker_.pictureTime() : std::nullopt, audio);
        }
        if (video_ && size) {
            // The first picture at its packet's place in the audio, so that
            // audio ahead of it stays in sync.
            if (audio_ && !followTags_ && !videoStarted_ && !scan.vops.empty())
                video_->startAt(StreamTime{audio_->samples(), codec_->sampleRate});
            videoStarted_ = videoStarted_ || !scan.vops.empty();
            video_->addPayload(video, size, scan);
        }
        if (audio_ && audioCodecByCode(packet.header.audioCodec) == codec_) audio_->addPacket(packet);
        return jump;
    }
    // After damage, both clocks take the next tags they meet.
    void resumeAtNextTags() { tagClock_.resumeAtNextTags(); }

    void finish() {
        if (video_) video_->finish();
        if (audio_) audio_->finish();
        file_->finish();
    }

    PictureSize size() const { return size_; }
    // Whether a coded picture or audio went in: a container without either
    // is no file a player opens (libavformat cannot read such a Matroska file back).
    bool holdsMedia() const { return videoStarted_ || audioSamples() > 0; }
    size_t pictures() const { return video_ ? video_->pictures() : 0; }
    int64_t audioSamples() const { return audio_ ? audio_->samples() : 0; }
    const std::string& path() const { return file_->path(); }

private:
    std::unique_ptr<ContainerFile> file_;
    const AudioCodecInfo* codec_;
    bool followTags_;
    bool videoStarted_ = false;
    TagClock tagClock_;
    PictureTracker tracker_;
    std::optional<VideoTrack> video_;
    std::optional<AudioTrack> audio_;
    PictureSize size_;
};

struct Tally {
    size_t packets = 0;
    size_t rejected = 0;
    size_t pictures = 0;
    int64_t samples = 0;
    size_t videoBeforeVol = 0;  // packets whose video came before any VOL header
    size_t damagedRanges = 0;
    uint64_t damagedBytes = 0;
    struct File {
        std::string path;
        PictureSize size;
        size_t pictures;
    };
    std::vector<File> files;
};

void printSummary(const std::string& input, const Tally& tally, const AudioCodecInfo* codec, AudioMode mode) {
    std::string pictures = std::to_string(tally.pictures) + " pictures";
    if (tally.files.size() == 1 && tally.files[0].size.known()) pictures += " of " + tally.files[0].size.text();
    char audio[96] = "no audio";
    if (codec)
        std::snprintf(audio, sizeof audio, "%.2f s of %s audio at %d Hz (%s)", double(tally.samples) / codec->sampleRate,
                      codec->name, codec->sampleRate, audioModeName(mode));
    std::string losses = summaryLosses(tally.videoBeforeVol, tally.damagedRanges, tally.damagedBytes);
    std::string files;
    for (const Tally::File& file : tally.files) {
        files += (files.empty() ? "" : ", ") + file.path;
        if (tally.files.size() > 1)
            files += " (" + std::to_string(file.pictures) + " pictures" +
                     (file.size.known() ? " of " + file.size.text() : "") + ")";
    }
    std::fprintf(stderr, "%s: %zu packets remuxed, %s, %s, %zu rejected packets%s: %s.\n", input.c_str(),
                 tally.packets, pictures.c_str(), audio, tally.rejected, losses.c_str(), files.c_str());
}

}  // namespace

void remuxFile(const std::string& input, const std::string& output, const RemuxOptions& options,
               const OpenContainer& openContainer) {
    refuseInputAsOutput(output);
    const AVOutputFormat* format =
        options.format.empty() ? containerForName(output) : containerByName(options.format);
    if (!format) throw UsageError(output + ": name a .mkv, .mp4 or .mov file, or give --format");
    const AudioCodecInfo* codec = nullptr;
    if (auto code = firstAudioCodec(input)) codec = audioCodecByCode(*code);
    AudioMode mode = codec ? chooseAudioMode(options.audio, *codec, format, output) : AudioMode::Copy;
    const StreamStart first = firstStreamStart(input);

    PacketReader reader(input, options.strict ? ReadMode::Strict : ReadMode::Recover);
    Packet packet;
    Progress progress(options.quiet);
    Tally tally;
    std::unique_ptr<OutputSegment> segment;
    std::optional<m4v::VolHeader> vol;
    reader.onDamage = [&](const DamagedRange& range) {
        progress.finish();
        reportDamage(input, range, reader.fileSize());
        ++tally.damagedRanges;
        tally.damagedBytes += range.length;
        if (segment) segment->resumeAtNextTags();
    };
    auto close = [&] {
        if (!segment) return;
        if (!segment->holdsMedia()) {  // left out, its temporary removed; the next file takes its name
            segment.reset();
            return;
        }
        segment->finish();
        tally.pictures += segment->pictures();
        tally.samples += segment->audioSamples();
        tally.files.push_back({segment->path(), segment->size(), segment->pictures()});
        segment.reset();
    };
    auto open = [&](const StreamStart& start) {
        segment = std::make_unique<OutputSegment>(openContainer(numberedPath(output, tally.files.size() + 1), format),
                                                  start.vol, start.headers, codec, mode, options, reader.live());
    };
    try {
        while (reader.next(packet)) {
            ++tally.packets;
            progress.update(reader.position(), reader.fileSize(), tally.packets);
            if (packetLayoutProblem(packet.header)) {
                ++tally.rejected;
                continue;
            }
            // Chunks of codes without a decoder are skipped, as the library skips them.
            const AudioCodecInfo* packetCodec = audioCodecByCode(packet.header.audioCodec);
            if (packetCodec && packet.header.chunkSize && (packet.header.leadingChunks || packet.header.trailingChunks) &&
                packetCodec != codec)
                throw ToolError(input + ": packet " + std::to_string(packet.index) + ": audio codec changes from " +
                                (codec ? codec->name : "none") + " to " + audioCodecLabel(packet.header.audioCodec));
            const uint8_t* video = packet.video();
            size_t videoBytes = size_t(packet.header.videoLength);
            m4v::PayloadScan scan = m4v::scanPayload(video, videoBytes, vol);
            if (auto payloadVol = sizedVol(scan)) {
                if (segment && PictureSize{payloadVol->width, payloadVol->height} != segment->size()) {
                    close();
                    open({payloadVol, streamHeaders(video, videoBytes)});
                    std::fprintf(stderr, "%s: packet %zu: picture size %s: continuing in %s\n", input.c_str(),
                                 packet.index, segment->size().text().c_str(), segment->path().c_str());
                }
                vol = payloadVol;  // the next payloads' VOP types follow it
            } else if (videoBytes && !vol) {
                ++tally.videoBeforeVol;
            }
            if (!segment) open(first);
            if (auto jump = segment->add(packet, scan))
                std::fprintf(stderr, "tarnel: %s: packet %zu: its tag says %lld ms where the stream is at %lld ms; "
                                     "audio and pictures follow the tags from here\n",
                             input.c_str(), jump->packetIndex, (long long)jump->tagMs, (long long)jump->expectedMs);
        }
    } catch (const DamagedStream&) {
        // What came before the damage is still a complete file.
        progress.finish();
        close();
        if (!options.quiet) printSummary(input, tally, codec, mode);
        throw;
    }
    if (!segment && tally.files.empty()) throw ToolError(input + ": holds no packets");
    progress.finish();
    close();
    if (tally.files.empty()) throw ToolError(input + ": holds no picture and no audio to remux");
    if (!options.quiet) printSummary(input, tally, codec, mode);
}

namespace {

void runRemux(const RemuxOptions& options) {
    if (options.output.empty() == options.outputDir.empty()) throw UsageError("remux: give -o OUT or -d OUTDIR");
    if (!options.output.empty() && options.inputs.size() > 1)
        throw UsageError("remux: -o names one output; give -d OUTDIR for several inputs");
    if (options.output == "-")
        throw UsageError("remux: containers are finished by seeking back in them; give a file, not standard output");
    // libav's own notes (e.g. the filter skipping not-coded VOPs) are not the user's concern.
    av_log_set_level(AV_LOG_ERROR);
    protectInputs(options.inputs);
    if (!options.output.empty()) refuseInputAsOutput(options.output);
    std::string extension = "." + (options.format.empty() ? std::string("mkv") : options.format);
    runEachInput(options.inputs, [&](const std::string& input, size_t) {
        std::string output = options.output;
        if (output.empty())
            output = (std::filesystem::path(options.outputDir) / std::filesystem::path(input).stem()).string() + extension;
        remuxFile(input, output, options, [](const std::string& path, const AVOutputFormat* format) {
            return std::make_unique<ContainerFile>(path, format);
        });
    });
}

}  // namespace

void addRemuxCommand(CLI::App& app) {
    auto options = std::make_shared<RemuxOptions>();
    CLI::App* command =
        app.add_subcommand("remux", kRemuxDescription);
    command->add_option("inputs", options->inputs, "Packet stream files")->required();
    command->add_option("-o,--output", options->output,
                        "Output file: .mkv, .mp4 or .mov; a new picture size continues in OUT-2.mkv, ...");
    command->add_option("-d,--output-dir", options->outputDir, "Folder for the outputs of several inputs (NAME.mkv)")
        ->check(CLI::ExistingDirectory);
    command->add_option("--format", options->format, "Container, whatever the extension (default: -o's, or mkv)")
        ->check(CLI::IsMember({"mkv", "mp4", "mov"}));
    command->add_option("--audio", options->audio,
                        "copy: the chunks' bytes; pcm: the library's decode as s16le; flac: the same, lossless "
                        "(default: copy for mulaw and mp2 where the container holds them, else flac, else pcm)")
        ->check(CLI::IsMember({"copy", "pcm", "flac"}));
    command->add_option("--tag", options->tag,
                        "index: pictures at the times their VOPs carry; ms: the same, set by the packet tags in "
                        "milliseconds and following their jumps")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->add_flag("--strict", options->strict,
                      "Stop at the first damaged packet (exit 1, the file ends there) instead of skipping to the "
                      "next one (exit 3)");
    command->add_flag("-q,--quiet", options->quiet, "No progress line and no summary (damage is still reported)");
    command->callback([options] { runRemux(*options); });
}

}  // namespace tarnel
