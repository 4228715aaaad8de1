// Errors the tool reports to the user: the message names the file and,
// where it applies, the packet and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnel {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tarnel
