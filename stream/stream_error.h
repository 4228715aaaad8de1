// Errors the stream layer reports: the message names the file and, where it
// applies, the packet and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnel {

struct StreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tarnel
