/*
 * Has libmd hash the file; its null return on failure becomes nullopt.
 */
#include "file_digest.h"

#include <sha2.h>

namespace tarnel {

std::optional<std::string> fileSha256(const std::string& path) {
    char hex[SHA256_DIGEST_STRING_LENGTH];
    if (!SHA256File(path.c_str(), hex)) return std::nullopt;
    return std::string(hex);
}

}  // namespace tarnel
