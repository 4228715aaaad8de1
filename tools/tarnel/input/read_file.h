#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel {

// The whole file; throws ToolError naming it when it cannot be read.
std::vector<uint8_t> readWholeFile(const std::string& path);

}  // namespace tarnel
