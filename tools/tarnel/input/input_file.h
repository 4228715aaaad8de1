// A regular file read front to back in pieces; every failure names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tarnel {

class InputFile {
public:
    explicit InputFile(const std::string& path);  // throws ToolError
    // Up to `size` bytes; fewer only at the end of the file.
    size_t read(uint8_t* data, size_t size);
    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }

private:
    std::string path_;
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
    uint64_t size_ = 0;
};

}  // namespace tarnel
