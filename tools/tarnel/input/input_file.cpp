/*
 * Wraps a regular file for reading in sequence and turns failures into a ToolError that starts
 * with the path.
 */
#include "input/input_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "tool_error.h"

namespace tarnel {

InputFile::InputFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
    if (!file_) throw ToolError(path + ": cannot open: " + std::strerror(errno));
    struct stat info;
    // On Linux fopen can open a directory for reading, so the type is checked here.
    if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode)) throw ToolError(path + ": not a regular file");
    size_ = uint64_t(info.st_size);
}

size_t InputFile::read(uint8_t* data, size_t size) {
    size_t got = std::fread(data, 1, size, file_.get());
    // fread returns a short count both at the end and on an error; only ferror tells them apart.
    if (got < size && std::ferror(file_.get())) throw ToolError(path_ + ": read error: " + std::strerror(errno));
    return got;
}

}  // namespace tarnel
