// Errors the tool reports to the user: the message names the file and,
// where it applies, the packet and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnel {

// The exit statuses, as --help and docs/tool.md list them.
constexpr int kExitClean = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRecovered = 3;  // done, but damaged bytes were skipped

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command line that asks for something the tool does not do.
struct UsageError : ToolError {
    using ToolError::ToolError;
};

// Records that a command skipped damage, so the tool exits with
// kExitRecovered unless it fails.
void noteRecovered();

}  // namespace tarnel
