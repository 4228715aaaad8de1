/*
 * Loads a regular file into memory with a single read, sized beforehand from fstat.
 */
#include "input/read_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "tool_error.h"

namespace tarnel {

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw ToolError(path + ": cannot open: " + std::strerror(errno));
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) throw ToolError(path + ": not a regular file");
    std::vector<uint8_t> bytes(size_t(info.st_size));
    // A short count is an error even without a read failure, as when the file shrinks after fstat.
    // An empty file passes with 0 bytes.
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        throw ToolError(path + ": read error: " + std::strerror(errno));
    return bytes;
}

}  // namespace tarnel
