// tarnel contact: a contact sheet of evenly spaced pictures, with the
// audio's waveform beneath them.
#include <algorithm>
#include <memory>

#include "commands.h"
#include "image.h"
#include "output/output.h"
#include "output/output_file.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

// Builds one PNG by decoding the input twice. The first pass counts the pictures, fixes their one
// size and collects all audio samples; from these runContact picks evenly spaced picture numbers
// and works out the sheet's measures. The second pass shrinks the picked pictures and pastes them
// into a grid on a Canvas, then drawWaveform fills the strip below. Both passes share one
// DecodeRun with its packet callback replaced in between, and the picture numbers agree only
// because both count newPicture in the same way.
constexpr int kGap = 4;
constexpr int kMaxThumbnailWidth = 320;
constexpr int kWaveformHeight = 100;
constexpr uint8_t kBackground[3] = {32, 32, 32};
constexpr uint8_t kWaveColour[3] = {120, 220, 120};
constexpr uint8_t kAxisColour[3] = {90, 90, 90};

struct ContactOptions {
    std::string input;
    std::string output;
    std::string size;
    bool strict = false;
    bool quiet = false;
    int columns = 4;
    int rows = 3;
};

// An RGB image in memory, three bytes a pixel, row after row from the top. put and paste check no
// bounds: callers keep their coordinates inside the measures given to the constructor.
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height), rgb_(size_t(width) * height * 3) {
        for (size_t i = 0; i < rgb_.size(); ++i) rgb_[i] = kBackground[i % 3];
    }
    // The byte offset is (y * width + x) * 3: on a canvas 100 wide, x 2 and y 1 give 306.
    void put(int x, int y, const uint8_t colour[3]) { std::copy_n(colour, 3, &rgb_[(size_t(y) * width_ + x) * 3]); }
    void paste(const std::vector<uint8_t>& image, int width, int height, int left, int top) {
        for (int y = 0; y < height; ++y)
            std::copy_n(&image[size_t(y) * width * 3], size_t(width) * 3, &rgb_[(size_t(top + y) * width_ + left) * 3]);
    }
    void write(OutputFile& file) const { writeRgbPng(file, rgb_.data(), width_, height_); }

private:
    int width_, height_;
    std::vector<uint8_t> rgb_;
};

// One column per pixel: a line from the lowest to the highest sample in it.
void drawWaveform(Canvas& canvas, const std::vector<int16_t>& samples, int left, int top, int width) {
    int middle = top + kWaveformHeight / 2;
    // The axis is drawn first so that the wave covers it. An input without audio keeps just this
    // line.
    for (int x = 0; x < width; ++x) canvas.put(left + x, middle, kAxisColour);
    if (samples.empty()) return;
    // Maps a sample to a pixel row, loud positive values uppermost: 32767 gives top, 0 gives top +
    // 49 and -32768 gives top + 99. The loop below therefore runs from the high sample's row down
    // to the low one's.
    auto row = [&](int sample) { return top + (32767 - sample) * (kWaveformHeight - 1) / 65535; };
    for (int x = 0; x < width; ++x) {
        // Splits the samples evenly over the columns: 10 samples on 4 columns give the ranges 0-2,
        // 2-5, 5-7 and 7-10, ends excluded.
        size_t begin = samples.size() * size_t(x) / size_t(width);
        // At least one sample per column, so with fewer samples than columns neighbours repeat a
        // sample instead of leaving holes.
        size_t end = std::max(begin + 1, samples.size() * size_t(x + 1) / size_t(width));
        end = std::min(end, samples.size());
        if (begin >= end) continue;
        auto [low, high] = std::minmax_element(samples.begin() + long(begin), samples.begin() + long(end));
        for (int y = row(*high); y <= row(*low); ++y) canvas.put(left + x, y, kWaveColour);
    }
}

void runContact(const ContactOptions& options) {
    requirePngName(options.output);
    protectInputs({options.input});
    OutputFile sheet(options.output);
    DecodeRun run;
    run.path = options.input;
    run.mode = options.strict ? ReadMode::Strict : ReadMode::Recover;
    if (!options.size.empty()) run.size = parsePictureSize(options.size, "--size");

    // First pass: how many pictures there are, and the audio.
    size_t pictures = 0;
    std::vector<int16_t> samples;
    PictureSize size{0, 0};
    run.onPictureSize = [&](PictureSize pictureSize, const std::optional<m4v::VolHeader>&, size_t packetIndex) {
        // The first size passes because the initial 0x0 is not yet known. A later VOL header that
        // repeats the size passes too.
        if (size.known() && pictureSize != size)
            throw ToolError(options.input + ": packet " + std::to_string(packetIndex) + ": picture size changes from " +
                            size.text() + " to " + pictureSize.text() + "; a contact sheet takes one size");
        size = pictureSize;
    };
    run.onPacket = [&](const DecodedStep& decoded) {
        pictures += decoded.newPicture;
        // pcmBytes counts bytes, and a sample has two.
        samples.insert(samples.end(), decoded.output.pcm, decoded.output.pcm + decoded.output.pcmBytes / 2);
    };
    decodeShowingProgress(run, options.quiet);
    // Also guards the arithmetic below, where pictures - 1 would wrap around at zero.
    if (pictures == 0) throw ToolError(options.input + ": no picture was decoded");

    const size_t cells = size_t(options.columns) * options.rows;
    std::vector<size_t> wanted;  // picture numbers, evenly spread
    for (size_t cell = 0; cell < std::min(cells, pictures); ++cell)
        wanted.push_back(cells == 1 || pictures <= cells ? cell : cell * (pictures - 1) / (cells - 1));

    // Rounds up, so that a thumbnail is no wider than the limit: width 640 gives factor 2, 641
    // gives 3.
    const int factor = (size.width + kMaxThumbnailWidth - 1) / kMaxThumbnailWidth;
    const int thumbWidth = shrunkSide(size.width, factor), thumbHeight = shrunkSide(size.height, factor);
    // A gap on both outer edges and between columns: four thumbnails of 320 make 1280 + 5 * 4 =
    // 1300.
    const int sheetWidth = options.columns * thumbWidth + (options.columns + 1) * kGap;
    const int gridHeight = options.rows * thumbHeight + (options.rows + 1) * kGap;
    Canvas canvas(sheetWidth, gridHeight + kWaveformHeight + kGap);

    // Second pass: the chosen pictures.
    run.damageReported = true;
    size_t picture = 0, cell = 0;
    run.onPacket = [&](const DecodedStep& decoded) {
        if (!decoded.newPicture) return;
        // wanted is in ascending order, so one cursor suffices and no picture has to be kept for
        // later.
        while (cell < wanted.size() && wanted[cell] == picture) {
            std::vector<uint8_t> thumb = shrinkRgb(i420ToRgb(decoded.output.picture, size.width, size.height),
                                                   size.width, size.height, factor);
            // Cells fill row by row: with 4 columns, cell 5 lands in column 1 of row 1.
            int column = int(cell) % options.columns, row = int(cell) / options.columns;
            canvas.paste(thumb, thumbWidth, thumbHeight, kGap + column * (thumbWidth + kGap),
                         kGap + row * (thumbHeight + kGap));
            ++cell;
        }
        ++picture;
    };
    decodeShowingProgress(run, options.quiet);
    drawWaveform(canvas, samples, kGap, gridHeight, sheetWidth - 2 * kGap);
    canvas.write(sheet);
}

}  // namespace

void addContactCommand(CLI::App& app) {
    // Shared with the callback, because parsing fills the options after this function has
    // returned.
    auto options = std::make_shared<ContactOptions>();
    CLI::App* command =
        app.add_subcommand("contact", "Write a contact sheet: evenly spaced pictures and the audio's waveform.");
    command->add_option("input", options->input, "Packet stream file")->required();
    command->add_option("-o,--output", options->output, "PNG file; - is standard output")->required();
    // The lower bound matters to runContact, which divides by the number of columns.
    command->add_option("--columns", options->columns, "Thumbnails across")->check(CLI::Range(1, 16))->capture_default_str();
    command->add_option("--rows", options->rows, "Thumbnails down")->check(CLI::Range(1, 16))->capture_default_str();
    command->add_option("--size", options->size,
                        "Picture size WxH, even, at most 1280x720 pixels in all (default: the stream's VOL header)");
    command->add_flag("--strict", options->strict, "Stop at the first damaged packet instead of skipping to the next one");
    command->add_flag("-q,--quiet", options->quiet, "No progress line (damage is still reported)");
    command->callback([options] { runContact(*options); });
}

}  // namespace tarnel
