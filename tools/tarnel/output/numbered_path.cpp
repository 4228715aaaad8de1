/*
 * Splices "-N" in ahead of the extension.
 */
#include "output/numbered_path.h"

namespace tarnel {

std::string numberedPath(const std::string& path, size_t part) {
    if (part == 1) return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // With no slash, `slash + 1` wraps to 0, so a leading dot, as in ".png", starts no extension
    // either way.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(part) + path.substr(dot);
}

}  // namespace tarnel
