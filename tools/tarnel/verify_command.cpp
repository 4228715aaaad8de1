// tarnel verify: re-hashes every file an export manifest names and says
// whether each is still the file the export read or wrote.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "file_digest.h"
#include "tool_error.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// The digest is compared as text, so it has to be spelled as fileSha256 spells it.
struct ManifestFile {
    std::string path;  // as the manifest names it
    uint64_t bytes;
    std::string sha256;
};

// Checks the whole manifest before a single file is hashed, so a malformed entry ends the command
// without any verdict printed. Inputs come before outputs, and a file named twice is listed and
// checked twice.
std::vector<ManifestFile> manifestFiles(const std::string& manifest) {
    std::ifstream in(manifest);
    if (!in) throw ToolError(manifest + ": cannot open");
    // The false turns parse exceptions off: bad JSON comes back as a discarded value, tested next.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw ToolError(manifest + ": not a JSON manifest");
    std::vector<ManifestFile> files;
    for (const char* list : {"inputs", "outputs"}) {
        if (!json.contains(list) || !json[list].is_array()) throw ToolError(manifest + ": no \"" + list + "\" list");
        for (const nlohmann::json& entry : json[list]) {
            // The order matters: a key is looked up only once the entry is known to be an object
            // that has it. A size of -1 or 12.0 is refused, as only unsigned integers pass.
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
                !entry.contains("bytes") || !entry["bytes"].is_number_unsigned() || !entry.contains("sha256") ||
                !entry["sha256"].is_string())
                throw ToolError(manifest + ": an entry of \"" + list + "\" lacks its path, bytes or sha256");
            files.push_back({entry["path"], entry["bytes"], entry["sha256"]});
        }
    }
    return files;
}

void runVerify(const std::string& manifest) {
    const fs::path folder = fs::path(manifest).parent_path();
    std::string bad;
    size_t badFiles = 0;
    std::vector<ManifestFile> files = manifestFiles(manifest);
    for (const ManifestFile& file : files) {
        // Relative paths start from the manifest's folder, not the current one: for out/m.json,
        // clip.mkv is out/clip.mkv. An absolute path replaces the folder altogether.
        const std::string path = (folder / file.path).string();
        std::error_code error;
        // With the error code a path that cannot be examined counts as missing instead of
        // throwing; so does a directory.
        const bool exists = fs::is_regular_file(path, error);
        std::optional<std::string> sha256 = exists ? fileSha256(path) : std::nullopt;
        const char* verdict = "OK";
        // Also reached when the file is there but no digest of it could be had.
        if (!sha256) {
            verdict = "MISSING";
        } else if (*sha256 != file.sha256 || fs::file_size(path) != file.bytes) {
            verdict = "DIFFERS";
        }
        if (std::string(verdict) != "OK") {
            // The count is tested before it goes up, so the first name gets no comma: "a.mkv",
            // then "a.mkv, b.mkv".
            bad += (badFiles++ ? ", " : "") + file.path;
        }
        std::printf("%-7s %s\n", verdict, file.path.c_str());
    }
    std::fflush(stdout);
    // Thrown only after the loop, so that one bad file does not hide the verdicts on the rest.
    if (badFiles)
        throw ToolError(manifest + ": " + std::to_string(badFiles) + " of " + std::to_string(files.size()) +
                        " files differ or are missing: " + bad);
    std::printf("%s: all %zu files match\n", manifest.c_str(), files.size());
}

}  // namespace

void addVerifyCommand(CLI::App& app) {
    auto manifest = std::make_shared<std::string>();
    CLI::App* command = app.add_subcommand(
        "verify", "Re-hash the files an export manifest names; exit 1 naming each that differs or is missing.");
    command->add_option("manifest", *manifest, "The manifest `tarnel remux --manifest` wrote")->required();
    // Captured by value: the shared string has to outlive this function, as the parser writes the
    // path into it later.
    command->callback([manifest] { runVerify(*manifest); });
}

}  // namespace tarnel
