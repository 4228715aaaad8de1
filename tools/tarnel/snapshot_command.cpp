// tarnel snapshot: the picture the decoder holds after one packet, as PNG.
#include <memory>

#include "commands.h"
#include "image.h"
#include "output/output.h"
#include "output/output_file.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct SnapshotOptions {
    std::string input;
    size_t packet = 0;
    std::string output;
    std::string size;
    bool strict = false;
    bool quiet = false;
};

// Everything the command line can get wrong about the output name is checked before the output is
// opened, and the output is opened before the decoding starts. The callbacks below write into
// picture, reached and size; the PNG is made from these once the run has ended.
void runSnapshot(const SnapshotOptions& options) {
    requirePngName(options.output);
    protectInputs({options.input});
    OutputFile png(options.output);
    std::vector<uint8_t> picture;
    bool reached = false;  // packet N has been decoded
    PictureSize size{0, 0};  // of the picture taken

    DecodeRun run;
    run.path = options.input;
    run.mode = options.strict ? ReadMode::Strict : ReadMode::Recover;
    if (!options.size.empty()) run.size = parsePictureSize(options.size, "--size");
    // The last picture out by packet N; when none is out yet (a B-picture
    // stream holds its first reference), the first one out after it.
    run.finished = [&] { return reached && !picture.empty(); };
    run.onPacket = [&](const DecodedStep& decoded) {
        // Flush steps carry no packet, so they never count as packet N, though a picture they
        // bring out can still be taken.
        const bool isN = decoded.packet && decoded.index == options.packet;
        if (isN && decoded.rejected)
            throw ToolError(options.input + ": packet " + std::to_string(decoded.index) +
                            ": the library rejected it, so it has no picture");
        // Up to packet N each new picture replaces the one before it; after N one is taken only if
        // there is none yet. With N = 5 and new pictures at packets 3 and 6, the picture of 3 is
        // kept; with the first at 6, that one is taken.
        if (decoded.newPicture && (!reached || picture.empty())) {
            const uint8_t* i420 = decoded.output.picture;
            // Copied, since the decoding that lent these bytes is gone by the time they are
            // converted.
            picture.assign(i420, i420 + decoded.output.pictureSize);
            size = {decoded.output.width, decoded.output.height};
        }
        // Set after the test above, so that a picture packet N itself brings out still replaces an
        // earlier one.
        reached = reached || isN;
    };
    decodeShowingProgress(run, options.quiet);
    // Tested before the empty picture: a stream that ends before packet N may well have given
    // pictures, but none of them answers the question.
    if (!reached) throw ToolError(options.input + ": has no packet " + std::to_string(options.packet));
    if (picture.empty())
        throw ToolError(options.input + ": no picture comes out by packet " + std::to_string(options.packet) +
                        " or after it");

    writeRgbPng(png, i420ToRgb(picture.data(), size.width, size.height).data(), size.width, size.height);
}

}  // namespace

void addSnapshotCommand(CLI::App& app) {
    auto options = std::make_shared<SnapshotOptions>();
    CLI::App* command = app.add_subcommand("snapshot", "Write the picture shown after one packet as PNG.");
    command->add_option("input", options->input, "Packet stream file")->required();
    command->add_option("--packet", options->packet, "Packet index, from 0")->required();
    command->add_option("-o,--output", options->output, "PNG file; - is standard output")->required();
    command->add_option("--size", options->size,
                        "Picture size WxH, even, at most 1280x720 pixels in all (default: the stream's VOL header)");
    command->add_flag("--strict", options->strict, "Stop at the first damaged packet instead of skipping to the next one");
    command->add_flag("-q,--quiet", options->quiet, "No progress line (damage is still reported)");
    // The callback holds its own share of the options, which the parser fills only after this
    // function has returned.
    command->callback([options] { runSnapshot(*options); });
}

}  // namespace tarnel
