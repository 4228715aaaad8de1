// One input remuxed: the work of `tarnel remux` behind its command line,
// apart from it so that remux_fuzzer runs it into memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remux/container_file.h"

namespace tarnel {

struct RemuxOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    std::string format;
    std::string audio;
    std::string tag = "index";
    bool strict = false;
    bool quiet = false;
    bool checkVideo = false;
    bool videoDamageList = false;
};

// Makes the container of one output file: OUT.mkv, then OUT-2.mkv, ...
// after each change of picture size.
using OpenContainer = std::function<std::unique_ptr<ContainerFile>(const std::string& path, const AVOutputFormat* format)>;

// Remuxes `input` to `output` as `options` say; throws ToolError (UsageError
// for a container that cannot hold the audio) or StreamError.
void remuxFile(const std::string& input, const std::string& output, const RemuxOptions& options,
               const OpenContainer& openContainer);

}  // namespace tarnel
