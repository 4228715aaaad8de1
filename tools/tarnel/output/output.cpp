/*
 * Decides which output module a path or format name leads to, from one table that also feeds the
 * error messages and the list of names. An explicit name wins over "-", which wins over the
 * extension; whichever route is taken, the result passes the same check that the format takes the
 * wanted kind. Failures are thrown as UsageError. The byte conversion at the end stands apart from
 * that choice and shares no state with it.
 */
#include "output/output.h"

#include <sstream>

#include "tool_error.h"

namespace tarnel {
namespace {

// The two flags are pictures, then audio. References into this table are handed to callers, so it
// has to stay static. No extension is listed twice, which keeps selection by extension independent
// of row order.
const OutputFormat kFormats[] = {
    {"y4m", ".y4m", true, false, openY4m},
    {"yuv", ".yuv .i420", true, false, openRawI420},
    {"md5", ".md5", true, true, openMd5},
    {"wav", ".wav", false, true, openWav},
    {"s16le", ".raw .pcm .s16", false, true, openRawS16le},
    {"png", ".png", true, false, openPng},
};

bool takes(const OutputFormat& format, OutputKind kind) {
    return kind == OutputKind::Pictures ? format.pictures : format.audio;
}

// A case-sensitive suffix test against each listed extension; the path must be longer than the
// extension, so ".png" alone does not match, nor does "a.PNG".
bool hasExtension(const OutputFormat& format, const std::string& path) {
    std::istringstream extensions(format.extensions);
    std::string extension;
    while (extensions >> extension) {
        if (path.size() > extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
            return true;
    }
    return false;
}

const OutputFormat* byName(const std::string& name) {
    for (const auto& format : kFormats)
        if (name == format.name) return &format;
    return nullptr;
}

}  // namespace

namespace {

// The extensions of the formats that take `kind`, for messages.
std::string extensionList(OutputKind kind) {
    std::string list;
    for (const auto& format : kFormats)
        if (takes(format, kind)) list += std::string(list.empty() ? "" : " ") + format.extensions;
    return list;
}

std::string extensionOf(const std::string& path) {
    size_t dot = path.rfind('.'), slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "v1.2/out" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

bool namesContainer(const std::string& extension) {
    for (const char* container : {".mkv", ".mka", ".webm", ".mp4", ".m4a", ".mov"})
        if (extension == container) return true;
    return false;
}

}  // namespace

const OutputFormat& chooseOutputFormat(const std::string& path, const std::string& name, OutputKind kind,
                                       const char* standardOutputFormat) {
    const OutputFormat* chosen = nullptr;
    if (!name.empty()) {
        // The name is looked up without regard to `kind`; "wav" for pictures is found here and
        // turned down by the last check.
        chosen = byName(name);
        if (!chosen) throw UsageError("unknown output format '" + name + "'");
    } else if (path == "-") {
        // `standardOutputFormat` must not be null here, as byName makes a std::string of it.
        chosen = byName(standardOutputFormat);
    } else {
        for (const auto& format : kFormats)
            if (takes(format, kind) && hasExtension(format, path)) chosen = &format;
    }
    if (!chosen) {
        std::string extension = extensionOf(path);
        std::string message = path + ": " + (extension.empty() ? "no extension" : extension) +
                              " names no format the tool writes " +
                              (kind == OutputKind::Pictures ? "pictures" : "audio") + " as; it writes " +
                              extensionList(kind) + " (or give the format with " +
                              (kind == OutputKind::Pictures ? "--format" : "--audio-format") + ")";
        if (namesContainer(extension)) message += "; use `tarnel remux` for Matroska/MP4";
        throw UsageError(message);
    }
    if (!takes(*chosen, kind))
        throw UsageError(path + ": format " + chosen->name + " cannot hold " +
                         (kind == OutputKind::Pictures ? "pictures" : "audio"));
    return *chosen;
}

void requirePngName(const std::string& path) {
    // The dereference relies on the "png" row staying in kFormats.
    if (path != "-" && !hasExtension(*byName("png"), path))
        throw UsageError(path + ": " + (extensionOf(path).empty() ? "no extension" : extensionOf(path)) +
                         " is not .png, the one format this command writes");
}

std::vector<std::string> outputFormatNames(OutputKind kind) {
    std::vector<std::string> names;
    for (const auto& format : kFormats)
        if (takes(format, kind)) names.push_back(format.name);
    return names;
}

void toS16le(const int16_t* samples, size_t count, std::vector<uint8_t>& bytes) {
    bytes.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        bytes[2 * i] = uint8_t(samples[i]);
        // Going through uint16_t makes the shift work on the bit pattern: -2 is 0xFFFE and gives
        // FE, FF.
        bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
}

}  // namespace tarnel
