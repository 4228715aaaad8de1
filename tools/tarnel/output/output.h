// Where decoded pictures and PCM go. Every format is one small module
// behind this interface; chooseOutputFormat picks it by name or extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/picture_size.h"

namespace tarnel {

struct StreamFormat {
    int width = 0;
    int height = 0;
    int frameRateNum = 25;
    int frameRateDen = 1;
    int sampleRate = 8000;
    std::string audioCodec;  // its name, once there is audio

    size_t pictureBytes() const { return PictureSize{width, height}.i420Bytes(); }
    // "1280x720", "mp2 at 16000 Hz"
    std::string describePictures() const { return std::to_string(width) + "x" + std::to_string(height); }
    std::string describeAudio() const { return audioCodec + " at " + std::to_string(sampleRate) + " Hz"; }
};

class Output {
public:
    virtual ~Output() = default;
    // A format ignores what it cannot hold.
    virtual void writePicture(const uint8_t* /*i420: pictureBytes() bytes*/) {}
    virtual void writeAudio(const int16_t* /*samples*/, size_t /*count*/) {}
    virtual void finish() = 0;  // completes the file; throws ToolError

    // A format that keeps a whole stream in one file however its picture
    // size or audio codec changes; the others get a file per part.
    virtual bool holdsParts() const { return false; }
    // Where the pictures or the audio take `format`; `change` says how,
    // empty for the first part.
    virtual void startPictures(const StreamFormat& /*format*/, const std::string& /*change*/) {}
    virtual void startAudio(const StreamFormat& /*format*/, const std::string& /*change*/) {}
};

// Where an output goes.
struct OutputPlace {
    std::string path;     // "-" is standard output
    bool append = false;  // after what an earlier input left there
    std::string heading;  // a line naming the input, for a format that holds several
};

enum class OutputKind { Pictures, Audio };

struct OutputFormat {
    const char* name;
    const char* extensions;  // space separated, with dots
    bool pictures;
    bool audio;
    std::unique_ptr<Output> (*open)(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
};

// The module behind each format.
std::unique_ptr<Output> openY4m(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openRawI420(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openMd5(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openWav(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openRawS16le(const OutputPlace& place, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openPng(const OutputPlace& place, const StreamFormat& format, OutputKind kind);

// The format named `name`, or else the one `path`'s extension selects
// (`standardOutputFormat` for "-"). Throws UsageError, listing the formats,
// when there is none or it does not take `kind`.
const OutputFormat& chooseOutputFormat(const std::string& path, const std::string& name, OutputKind kind,
                                       const char* standardOutputFormat);

// Throws UsageError unless `path` is "-" or ends in .png.
void requirePngName(const std::string& path);

// Names of the formats that take `kind`, for --help.
std::vector<std::string> outputFormatNames(OutputKind kind);

// Samples as s16le bytes, whatever the host's byte order; reuses `bytes`.
void toS16le(const int16_t* samples, size_t count, std::vector<uint8_t>& bytes);

class OutputFile;
// Writes an 8-bit RGB image as PNG to `file` and closes it.
void writeRgbPng(OutputFile& file, const uint8_t* rgb, int width, int height);

}  // namespace tarnel
