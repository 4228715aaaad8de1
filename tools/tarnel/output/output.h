// Where decoded pictures and PCM go. Every format is one small module
// behind this interface; openOutput picks it by name or file extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnel {

struct StreamFormat {
    int width = 0;
    int height = 0;
    int frameRateNum = 25;
    int frameRateDen = 1;
    int sampleRate = 8000;

    size_t pictureBytes() const { return size_t(width) * height * 3 / 2; }
};

class Output {
public:
    virtual ~Output() = default;
    // A format ignores what it cannot hold.
    virtual void writePicture(const uint8_t* /*i420: width * height * 3 / 2 bytes*/) {}
    virtual void writeAudio(const int16_t* /*samples*/, size_t /*count*/) {}
    virtual void finish() = 0;  // completes the file; throws ToolError
};

enum class OutputKind { Pictures, Audio };

struct OutputFormat {
    const char* name;
    const char* extensions;  // space separated, with dots
    bool pictures;
    bool audio;
    std::unique_ptr<Output> (*open)(const std::string& path, const StreamFormat& format, OutputKind kind);
};

// The module behind each format.
std::unique_ptr<Output> openY4m(const std::string& path, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openRawI420(const std::string& path, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openMd5(const std::string& path, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openWav(const std::string& path, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openRawS16le(const std::string& path, const StreamFormat& format, OutputKind kind);
std::unique_ptr<Output> openPng(const std::string& path, const StreamFormat& format, OutputKind kind);

// The format named `name`, or else the one `path`'s extension selects, or
// else `fallback`. Throws ToolError when it does not take `kind`.
const OutputFormat& chooseOutputFormat(const std::string& path, const std::string& name, OutputKind kind,
                                       const char* fallback);

// Names of the formats that take `kind`, for --help.
std::vector<std::string> outputFormatNames(OutputKind kind);

// Samples as s16le bytes, whatever the host's byte order; reuses `bytes`.
void toS16le(const int16_t* samples, size_t count, std::vector<uint8_t>& bytes);

// Writes an 8-bit RGB image as PNG.
void writeRgbPng(const std::string& path, const uint8_t* rgb, int width, int height);

}  // namespace tarnel
