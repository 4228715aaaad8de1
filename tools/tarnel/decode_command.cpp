// tarnel decode: a packet stream file to pictures and PCM.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "commands.h"
#include "output/output.h"
#include "progress.h"
#include "stream/audio_codec.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct DecodeOptions {
    std::vector<std::string> inputs;
    std::string pictures;
    std::string audio;
    std::string pictureFormat;
    std::string audioFormat;
    std::string size;
    std::optional<size_t> frames;
    size_t skip = 0;
    bool quiet = false;
    bool strict = false;
};

// "out.y4m", "out-2.y4m", "out-3.y4m", ...
std::string numberedPath(const std::string& path, size_t part) {
    if (part == 1) return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(part) + path.substr(dot);
}

// One of -o and -a. Opened at the first part it takes; a later part is
// marked in a format that holds parts, else it goes to the next numbered
// file, which standard output cannot take.
class Destination {
public:
    Destination(const OutputFormat& format, OutputPlace place, OutputKind kind)
        : format_(format), place_(std::move(place)), kind_(kind) {}

    bool takesPictures() const { return kind_ == OutputKind::Pictures; }
    // An md5 picture output sums the audio too.
    bool takesAudio() const { return kind_ == OutputKind::Audio || format_.audio; }
    bool opened() const { return output_ != nullptr; }
    Output& output() { return *output_; }
    const std::vector<std::string>& files() const { return files_; }

    // Starts a part at packet `packetIndex`; `change` is how it differs
    // from the one before (empty for the first), `where` names the input
    // and packet for messages. Returns the file the part goes to.
    std::string startPart(bool pictures, const StreamFormat& format, const std::string& change, size_t packetIndex,
                          const std::string& where) {
        size_t& parts = pictures ? pictureParts_ : audioParts_;
        ++parts;
        if (!output_) {
            open(format, place_.path);
        } else if (!output_->holdsParts() && parts > 1) {
            if (place_.path == "-")
                throw ToolError(where + change + "; standard output takes one " +
                                (pictures ? "picture size" : "audio codec") +
                                ": write to a file (one per part) or to md5");
            output_->finish();
            open(format, numberedPath(place_.path, parts));
        }
        if (output_->holdsParts()) {
            std::string mark = "packet " + std::to_string(packetIndex) + ": ";
            if (pictures)
                output_->startPictures(format, change.empty() ? "" : mark + format.describePictures());
            else
                output_->startAudio(format, change.empty() ? "" : mark + format.describeAudio());
        }
        return files_.back();
    }

    // Completes the output; one that took nothing is written empty when its
    // format can be without knowing the stream.
    void finish(const StreamFormat& fallback) {
        if (!output_) {
            if (takesPictures() && !format_.audio && !fallback.width) return;
            open(fallback, place_.path);
        }
        output_->finish();
    }

private:
    void open(const StreamFormat& format, const std::string& path) {
        OutputPlace place = place_;
        place.path = path;
        output_ = format_.open(place, format, kind_);
        files_.push_back(path == "-" ? "standard output" : path);
    }

    const OutputFormat& format_;
    OutputPlace place_;
    OutputKind kind_;
    std::unique_ptr<Output> output_;
    std::vector<std::string> files_;
    size_t pictureParts_ = 0;
    size_t audioParts_ = 0;
};

struct PicturePart {
    PictureSize size;
    size_t pictures = 0;
};

struct AudioPart {
    const AudioCodecInfo* codec;
    size_t samples = 0;
};

struct Tally {
    size_t packets = 0;
    size_t written = 0;
    size_t rejected = 0;
    size_t videoBeforeVol = 0;
    size_t damagedRanges = 0;
    uint64_t damagedBytes = 0;
    std::vector<PicturePart> pictureParts;
    std::vector<AudioPart> audioParts;
};

std::string pictureSummary(const Tally& tally) {
    if (tally.pictureParts.empty()) return "0 pictures";
    std::string text;
    for (const PicturePart& part : tally.pictureParts)
        text += std::string(text.empty() ? "" : " and ") + std::to_string(part.pictures) +
                (text.empty() ? " pictures of " : " of ") + part.size.text();
    return text;
}

std::string audioSummary(const Tally& tally) {
    if (tally.audioParts.empty()) return "no audio";
    std::string text;
    for (const AudioPart& part : tally.audioParts) {
        char line[96];
        std::snprintf(line, sizeof line, "%.2f s of %s audio at %d Hz", double(part.samples) / part.codec->sampleRate,
                      part.codec->name, part.codec->sampleRate);
        text += std::string(text.empty() ? "" : " and ") + line;
    }
    return text;
}

void printSummary(const std::string& input, const Tally& tally) {
    std::string skipped = tally.packets > tally.written
                              ? " (" + std::to_string(tally.packets - tally.written) + " not written)"
                              : "";
    std::string beforeVol = tally.videoBeforeVol ? ", " + std::to_string(tally.videoBeforeVol) +
                                                       " packets of video before any VOL header (not decodable)"
                                                 : "";
    std::string damage = tally.damagedRanges ? ", " + std::to_string(tally.damagedRanges) + " damaged ranges (" +
                                                   std::to_string(tally.damagedBytes) + " bytes) skipped"
                                             : "";
    std::fprintf(stderr, "%s: %zu packets decoded%s, %s written, %s, %zu rejected packets%s%s.\n", input.c_str(),
                 tally.packets, skipped.c_str(), pictureSummary(tally).c_str(), audioSummary(tally).c_str(),
                 tally.rejected, beforeVol.c_str(), damage.c_str());
}

StreamFormat pictureFormat(PictureSize size, const std::optional<m4v::VolHeader>& vol) {
    StreamFormat format;
    format.width = size.width;
    format.height = size.height;
    if (vol) {
        if (auto rate = m4v::frameRate(*vol)) {
            format.frameRateNum = int(rate->num);
            format.frameRateDen = int(rate->den);
        }
    }
    return format;
}

void decodeOne(const DecodeOptions& options, const std::string& input, size_t position) {
    const bool several = options.inputs.size() > 1;
    std::vector<Destination> destinations;
    auto add = [&](const std::string& path, const std::string& name, OutputKind kind, const char* standard) {
        const OutputFormat& format = chooseOutputFormat(path, name, kind, standard);
        if (several && !(format.pictures && format.audio))
            throw UsageError("decode: several inputs need md5 output, one report each; give one input for " +
                             std::string(format.name));
        destinations.emplace_back(format, OutputPlace{path, position > 0, several ? "file " + input : ""}, kind);
    };
    if (!options.pictures.empty()) add(options.pictures, options.pictureFormat, OutputKind::Pictures, "y4m");
    if (!options.audio.empty()) add(options.audio, options.audioFormat, OutputKind::Audio, "wav");

    Tally tally;
    Progress progress(options.quiet);
    StreamFormat current;  // what the parts so far give, for outputs opened late
    auto report = [](const std::string& text) { std::fprintf(stderr, "tarnel: %s\n", text.c_str()); };
    auto startParts = [&](bool pictures, const std::string& change, size_t packetIndex) {
        std::string where = input + ": packet " + std::to_string(packetIndex) + ": ";
        std::string files;
        for (Destination& destination : destinations) {
            if (!(pictures ? destination.takesPictures() : destination.takesAudio())) continue;
            std::string file = destination.startPart(pictures, current, change, packetIndex, where);
            if (!destination.output().holdsParts()) files += std::string(files.empty() ? "" : ", ") + file;
        }
        if (!change.empty())
            report(where + change + (files.empty() ? "" : "; from here on " + std::string(pictures ? "pictures" : "audio") +
                                                            " go to " + files));
    };

    DecodeRun run;
    run.path = input;
    run.mode = options.strict ? ReadMode::Strict : ReadMode::Recover;
    run.onDamage = [&](const DamagedRange& range) {
        ++tally.damagedRanges;
        tally.damagedBytes += range.length;
    };
    if (!options.size.empty()) run.size = parsePictureSize(options.size, "--size");
    if (options.frames) run.packetLimit = options.skip + *options.frames;
    run.onPictureSize = [&](PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex) {
        StreamFormat format = pictureFormat(size, vol);
        std::string change = tally.pictureParts.empty() ? ""
                                                        : "picture size changes from " +
                                                              tally.pictureParts.back().size.text() + " to " + size.text();
        current.width = format.width;
        current.height = format.height;
        current.frameRateNum = format.frameRateNum;
        current.frameRateDen = format.frameRateDen;
        startParts(true, change, packetIndex);
        tally.pictureParts.push_back({size});
    };
    run.onPacket = [&](const DecodedPacket& decoded) {
        if (decoded.packet) ++tally.packets;  // not the one the tool adds at the end
        if (decoded.rejected) ++tally.rejected;
        size_t samples = size_t(decoded.output.pcmBytes) / 2;
        if (samples && decoded.packet) {
            const AudioCodecInfo* codec = audioCodecByCode(decoded.packet->header.audioCodec);
            if (tally.audioParts.empty() || tally.audioParts.back().codec != codec) {
                std::string change = tally.audioParts.empty() ? ""
                                                              : std::string("audio codec changes from ") +
                                                                    tally.audioParts.back().codec->name + " to " +
                                                                    codec->name;
                current.sampleRate = codec->sampleRate;
                current.audioCodec = codec->name;
                startParts(false, change, decoded.index);
                tally.audioParts.push_back({codec});
            }
        }
        if (decoded.index < options.skip) return;
        if (decoded.packet) ++tally.written;
        for (Destination& destination : destinations) {
            if (!destination.opened() && tally.packets) continue;
            if (decoded.newPicture && destination.takesPictures()) destination.output().writePicture(decoded.output.picture);
            if (samples && destination.takesAudio()) destination.output().writeAudio(decoded.output.pcm, samples);
        }
        if (decoded.newPicture) ++tally.pictureParts.back().pictures;
        if (samples) tally.audioParts.back().samples += samples;
    };
    run.onProgress = [&](uint64_t done, uint64_t total, size_t packets) { progress.update(done, total, packets); };

    auto finishOutputs = [&] {
        progress.finish();
        for (Destination& destination : destinations) {
            destination.finish(current);
            if (!destination.opened() && tally.packets)
                report(input + ": no VOL header gives the pictures a size, so no pictures; " + options.pictures +
                       " not written");
        }
        if (tally.videoBeforeVol)
            report(input + ": " + std::to_string(tally.videoBeforeVol) +
                   " packets hold video before any VOL header; it cannot be decoded");
        if (!options.quiet) printSummary(input, tally);
    };
    try {
        tally.videoBeforeVol = decodeStream(run).videoBeforeVol;
    } catch (const std::runtime_error&) {
        // What was decoded before the failure is still written.
        try {
            finishOutputs();
        } catch (const std::runtime_error& secondary) {
            report(secondary.what());
        }
        throw;
    }
    finishOutputs();
}

void runDecode(const DecodeOptions& options) {
    if (options.pictures.empty() && options.audio.empty())
        throw UsageError("decode: give -o for pictures, -a for audio, or both");
    if (options.pictures == "-" && options.audio == "-")
        throw UsageError("decode: -o and -a cannot both be standard output");
    runEachInput(options.inputs, [&](const std::string& input, size_t position) { decodeOne(options, input, position); });
}

}  // namespace

void addDecodeCommand(CLI::App& app) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* command = app.add_subcommand("decode", "Decode packet stream files to pictures and PCM.");
    command->add_option("input", options->inputs,
                        "Packet stream file; several need md5 output, which then holds one report per file")
        ->required();
    command->add_option("-o,--output", options->pictures,
                        "Pictures: .y4m (YUV4MPEG2), .yuv/.i420 (raw I420), .md5 (checksums) or .png (the last); "
                        "- is standard output. A change of picture size goes on in out-2.y4m, ...");
    command->add_option("-a,--audio", options->audio,
                        "Audio: .wav, .raw/.pcm/.s16 (s16le) or .md5; - is standard output. A change of audio "
                        "codec goes on in out-2.wav, ...");
    command->add_option("--format", options->pictureFormat, "Picture format, whatever -o's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Pictures)));
    command->add_option("--audio-format", options->audioFormat, "Audio format, whatever -a's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Audio)));
    command->add_option("--size", options->size, "Picture size WxH (default: each VOL header's)");
    command->add_option("--frames", options->frames, "Write what the first N packets after --skip give")
        ->check(CLI::PositiveNumber);
    command->add_option("--skip", options->skip, "Decode but do not write the first N packets");
    command->add_flag("-q,--quiet", options->quiet, "No progress line and no summary (damage is still reported)");
    command->add_flag("--strict", options->strict,
                      "Stop at the first damaged packet (exit 1) instead of skipping to the next one (exit 3)");
    command->callback([options] { runDecode(*options); });
}

}  // namespace tarnel
