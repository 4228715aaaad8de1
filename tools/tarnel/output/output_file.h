// A file to write, or standard output for "-"; every failure names it.
// Appending keeps what the file holds.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarnel {

class OutputFile {
public:
    explicit OutputFile(const std::string& path, bool append = false);  // throws ToolError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    void close();  // flushes; throws on a failed write
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FILE* file_;
};

}  // namespace tarnel
