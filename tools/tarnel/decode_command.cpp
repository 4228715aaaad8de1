// tarnel decode: a packet stream file to pictures and PCM.
#include <cstdio>
#include <stdexcept>
#include <memory>

#include "stream/audio_codec.h"
#include "commands.h"
#include "output/output.h"
#include "progress.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct DecodeOptions {
    std::string input;
    std::string pictures;
    std::string audio;
    std::string pictureFormat;
    std::string audioFormat;
    std::string size;
    std::optional<size_t> frames;
    size_t skip = 0;
    bool quiet = false;
};

StreamFormat streamFormat(PictureSize size, const std::optional<m4v::VolHeader>& vol, int sampleRate) {
    StreamFormat format;
    format.width = size.width;
    format.height = size.height;
    format.sampleRate = sampleRate;
    if (vol) {
        if (auto rate = m4v::frameRate(*vol)) {
            format.frameRateNum = int(rate->num);
            format.frameRateDen = int(rate->den);
        }
    }
    return format;
}

struct Tally {
    size_t packets = 0;
    size_t written = 0;
    size_t pictures = 0;
    size_t rejected = 0;
    size_t samples = 0;
};

void printSummary(const DecodeOptions& options, const Tally& tally, PictureSize size,
                  const AudioCodecInfo* codec) {
    std::string skipped = tally.packets > tally.written
                              ? " (" + std::to_string(tally.packets - tally.written) + " not written)"
                              : "";
    std::string pictures = std::to_string(tally.pictures) + " pictures";
    if (size.width > 0) pictures += " of " + std::to_string(size.width) + "x" + std::to_string(size.height);
    char audio[64] = "no audio";
    if (codec)
        std::snprintf(audio, sizeof audio, "%.2f s of %s audio at %d Hz", double(tally.samples) / codec->sampleRate,
                      codec->name, codec->sampleRate);
    std::fprintf(stderr, "%s: %zu packets decoded%s, %s written, %s, %zu rejected packets.\n", options.input.c_str(),
                 tally.packets, skipped.c_str(), pictures.c_str(), audio, tally.rejected);
}

void runDecode(const DecodeOptions& options) {
    if (options.pictures.empty() && options.audio.empty())
        throw ToolError("decode: give -o for pictures, -a for audio, or both");
    if (options.pictures == "-" && options.audio == "-")
        throw ToolError("decode: -o and -a cannot both be standard output");
    const AudioCodecInfo* codec = nullptr;
    if (auto code = firstAudioCodec(options.input)) codec = audioCodecByCode(*code);

    struct Destination {
        const OutputFormat* format;
        const std::string* path;
        OutputKind kind;
    };
    std::vector<Destination> destinations;
    if (!options.pictures.empty())
        destinations.push_back({&chooseOutputFormat(options.pictures, options.pictureFormat, OutputKind::Pictures, "y4m"),
                                &options.pictures, OutputKind::Pictures});
    if (!options.audio.empty())
        destinations.push_back({&chooseOutputFormat(options.audio, options.audioFormat, OutputKind::Audio, "wav"),
                                &options.audio, OutputKind::Audio});

    std::vector<std::unique_ptr<Output>> outputs;
    Tally tally;
    PictureSize size{0, 0};
    Progress progress(options.quiet);

    DecodeRun run;
    run.path = options.input;
    if (!options.size.empty()) run.size = parsePictureSize(options.size, "--size");
    if (options.frames) run.packetLimit = options.skip + *options.frames;
    run.onStart = [&](PictureSize pictureSize, const std::optional<m4v::VolHeader>& vol) {
        size = pictureSize;
        StreamFormat format = streamFormat(size, vol, codec ? codec->sampleRate : 8000);
        for (const Destination& destination : destinations)
            outputs.push_back(destination.format->open(*destination.path, format, destination.kind));
    };
    run.onPacket = [&](const DecodedPacket& decoded) {
        if (decoded.packet) ++tally.packets;  // not the one the tool adds at the end
        if (decoded.rejected) ++tally.rejected;
        if (decoded.index < options.skip) return;
        if (decoded.packet) ++tally.written;
        size_t samples = size_t(decoded.output.pcmBytes) / 2;
        if (samples && decoded.packet && audioCodecByCode(decoded.packet->header.audioCodec) != codec)
            throw ToolError(options.input + ": packet " + std::to_string(decoded.index) + ": audio codec changes from " +
                            (codec ? codec->name : "none") + " to " +
                            audioCodecLabel(decoded.packet->header.audioCodec));
        for (auto& output : outputs) {
            if (decoded.newPicture) output->writePicture(decoded.output.picture);
            if (samples) output->writeAudio(decoded.output.pcm, samples);
        }
        if (decoded.newPicture) ++tally.pictures;
        tally.samples += samples;
    };
    run.onProgress = [&](uint64_t done, uint64_t total, size_t packets) { progress.update(done, total, packets); };

    auto finishOutputs = [&] {
        progress.finish();
        for (auto& output : outputs) output->finish();
        if (!options.quiet) printSummary(options, tally, size, codec);
    };
    try {
        decodeStream(run);
    } catch (const std::runtime_error&) {
        // What was decoded before the damage is still written.
        try {
            finishOutputs();
        } catch (const std::runtime_error& secondary) {
            std::fprintf(stderr, "tarnel: %s\n", secondary.what());
        }
        throw;
    }
    finishOutputs();
}

}  // namespace

void addDecodeCommand(CLI::App& app) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* command = app.add_subcommand("decode", "Decode a packet stream file to pictures and PCM.");
    command->add_option("input", options->input, "Packet stream file")->required();
    command->add_option("-o,--output", options->pictures,
                        "Pictures: .y4m (YUV4MPEG2), .yuv (raw I420) or .md5 (checksums); - is standard output");
    command->add_option("-a,--audio", options->audio, "Audio: .wav, .raw/.pcm (s16le) or .md5; - is standard output");
    command->add_option("--format", options->pictureFormat, "Picture format, whatever -o's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Pictures)));
    command->add_option("--audio-format", options->audioFormat, "Audio format, whatever -a's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Audio)));
    command->add_option("--size", options->size, "Picture size WxH (default: the stream's VOL header)");
    command->add_option("--frames", options->frames, "Write what the first N packets after --skip give")
        ->check(CLI::PositiveNumber);
    command->add_option("--skip", options->skip, "Decode but do not write the first N packets");
    command->add_flag("-q,--quiet", options->quiet, "No progress line and no summary");
    command->callback([options] { runDecode(*options); });
}

}  // namespace tarnel
