/*
 * Builds the export's JSON record and writes it in one go at the end. Each input and output gets
 * an entry that begins with its path, byte count and hash, all from fileEntry, followed by what
 * the export noted about it. Optional values become null rather than missing keys, and
 * ordered_json keeps the keys in the order they are assigned here.
 */
#include "remux/manifest.h"

#include <filesystem>
#include <cmath>
#include <nlohmann/json.hpp>

#include "file_digest.h"
#include "output/output_file.h"
#include "tool_error.h"

namespace tarnel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Both paths are made absolute first, so the result doesn't depend on whether either was given
// relative to the working directory. For a manifest in /a and a file /a/in/x, this gives "in/x",
// with forward slashes on every platform. Where no relative path exists, the absolute one is used.
std::string besideManifest(const std::string& manifest, const std::string& path) {
    fs::path folder = fs::absolute(manifest).parent_path();
    std::error_code error;
    fs::path relative = fs::relative(fs::absolute(path), folder, error);
    return error || relative.empty() ? fs::absolute(path).string() : relative.generic_string();
}

// `path` as the manifest names it; its bytes are at `written`.
ordered_json fileEntry(const std::string& manifest, const std::string& path, const std::string& written) {
    // The hash and the size come from `written`, while the message and the entry name `path`, the
    // name the user knows.
    std::optional<std::string> sha256 = fileSha256(written);
    if (!sha256) throw ToolError(path + ": cannot read it to hash it for the manifest");
    return {{"path", besideManifest(manifest, path)}, {"bytes", fs::file_size(written)}, {"sha256", *sha256}};
}

// Rounded to whole microseconds, so 1.23456789 is written as 1.234568; an absent value is null.
ordered_json optionalSeconds(const std::optional<double>& seconds) {
    return seconds ? ordered_json(std::round(*seconds * 1e6) / 1e6) : ordered_json(nullptr);
}

ordered_json wallText(const std::optional<WallTime>& atZero, const std::optional<double>& seconds) {
    if (!atZero || !seconds) return nullptr;
    return isoText(atZero->plus(int64_t(std::llround(*seconds * 1e6))));
}

}  // namespace

std::string manifestPath(const std::string& output) { return output + ".manifest.json"; }

// Sizes and hashes are read from disk, so every output must have all its bytes at its writtenPath
// before this is called.
void writeManifest(const std::string& path, const Manifest& manifest) {
    ordered_json json;
    json["tool"] = "tarnel " + manifest.version;
    json["command"] = manifest.commandLine;
    json["from"] = optionalSeconds(manifest.fromSeconds);
    json["to"] = optionalSeconds(manifest.toSeconds);
    json["inputs"] = ordered_json::array();
    for (const ManifestInput& input : manifest.inputs) {
        ordered_json entry = fileEntry(path, input.path, input.path);
        entry["start"] = input.start ? ordered_json(isoText(*input.start)) : ordered_json(nullptr);
        entry["packets"] = {{"first", input.firstPacket}, {"last", input.lastPacket}, {"count", input.packets}};
        entry["span"] = {{"from", optionalSeconds(input.fromSeconds)}, {"to", optionalSeconds(input.toSeconds)}};
        entry["rejected_packets"] = input.rejected;
        // Starts as an empty array, so an input without damage gets [] and not null.
        ordered_json damage = ordered_json::array();
        for (const DamagedRange& range : input.damage)
            damage.push_back({{"offset", range.offset},
                              {"bytes", range.length},
                              {"next_packet", range.nextPacketIndex},
                              {"reason", range.reason}});
        entry["damage"] = damage;
        json["inputs"].push_back(entry);
    }
    json["outputs"] = ordered_json::array();
    for (const ManifestOutput& output : manifest.outputs) {
        ordered_json entry = fileEntry(path, output.path, output.writtenPath);
        entry["pictures"] = output.pictures;
        entry["first_picture"] = {{"time", optionalSeconds(output.firstPicture)},
                                  {"wallclock", wallText(output.atZero, output.firstPicture)}};
        entry["last_picture"] = {{"time", optionalSeconds(output.lastPicture)},
                                 {"wallclock", wallText(output.atZero, output.lastPicture)}};
        entry["video"] = "copy";
        entry["audio"] = output.audioCodec.empty()
                             ? ordered_json(nullptr)
                             : ordered_json{{"codec", output.audioCodec},
                                            {"as", output.audioMode},
                                            {"seconds", std::round(output.audioSeconds * 1e6) / 1e6}};
        entry["time_track_cues"] = output.timeCues;
        json["outputs"].push_back(entry);
    }
    // Opened only once every file is hashed: an unreadable one throws before this point.
    OutputFile out(path);
    out.write(json.dump(2) + "\n");
    out.close();
}

}  // namespace tarnel
