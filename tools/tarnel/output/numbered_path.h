// The name of an output's later parts, after changes of picture size or
// codec: "out.y4m", "out-2.y4m", "out-3.y4m", ...
#pragma once

#include <cstddef>
#include <string>

namespace tarnel {

// `path` itself for part 1; the number goes before the extension, if any.
std::string numberedPath(const std::string& path, size_t part);

}  // namespace tarnel
