// SHA-256 of a whole file, by libmd, as export manifests record files and
// `tarnel verify` checks them.
#pragma once

#include <optional>
#include <string>

namespace tarnel {

// Lower-case hex; nullopt when the file cannot be read.
std::optional<std::string> fileSha256(const std::string& path);

}  // namespace tarnel
