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
    bool join = false;
    std::string from, to;
    std::string start, startFromName;
    bool noTimeTrack = false;
    bool manifest = false;

    bool exports() const {
        return join || !from.empty() || !to.empty() || !start.empty() || !startFromName.empty() || manifest;
    }
};

// Makes the container of one output file: OUT.mkv, then OUT-2.mkv, ...
// after each change of picture size or audio codec.
using OpenContainer = std::function<std::unique_ptr<ContainerFile>(const std::string& path, const AVOutputFormat* format)>;

// Remuxes one input to `output`, or with an export (a join, a cut, a start,
// a manifest) the inputs joined on one timeline and cut to its range; throws
// ToolError (UsageError for what the options cannot do) or StreamError.
void remuxInputs(const std::vector<std::string>& inputs, const std::string& output, const RemuxOptions& options,
                 const OpenContainer& openContainer);

}  // namespace tarnel
