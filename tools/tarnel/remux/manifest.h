// The manifest of an export, OUT.manifest.json: what went in and what came
// out, with sizes and SHA-256 hashes, so that `tarnel verify` can show later
// that the files are the ones written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/packet_sync.h"
#include "stream/wall_clock.h"

namespace tarnel {

struct ManifestInput {
    std::string path;
    std::optional<WallTime> start;
    size_t firstPacket = 0, lastPacket = 0, packets = 0;  // the packets read for the export
    std::optional<double> fromSeconds, toSeconds;        // the span used, on the input's own time
    std::vector<DamagedRange> damage;
    size_t rejected = 0;
};

struct ManifestOutput {
    std::string path;
    std::string writtenPath;  // where its bytes are now, to hash: the temporary it is written as
    size_t pictures = 0;
    std::optional<double> firstPicture, lastPicture;  // seconds in the file
    std::optional<WallTime> atZero;                   // the wall clock at the file's 0
    double audioSeconds = 0;
    std::string audioCodec;  // empty without audio
    std::string audioMode;   // copy, pcm or flac
    size_t timeCues = 0;
};

struct Manifest {
    std::string version;
    std::vector<std::string> commandLine;
    std::optional<double> fromSeconds, toSeconds;  // on the joined timeline
    std::vector<ManifestInput> inputs;
    std::vector<ManifestOutput> outputs;
};

// OUT.manifest.json beside the first output.
std::string manifestPath(const std::string& output);

// Hashes every file and writes the manifest, an output like the others.
// Paths are written relative to the manifest's folder. Throws ToolError.
void writeManifest(const std::string& path, const Manifest& manifest);

}  // namespace tarnel
