// Kept apart from the packet helpers, which the Windows test host builds
// too: libmd exists on Linux only.
#include <md5.h>

#include <cstdio>

#include "support/packets.h"

std::string md5Hex(const uint8_t* data, size_t size) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, size);
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    std::string hex;
    char pair[3];
    for (uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}
