// A file to write, or standard output for "-"; every failure names it.
// It is written under a temporary name (output/temporary_output.h) and
// takes its name when the command is done; close() completes it.
// Appending goes on after what an earlier input of the command wrote.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "output/temporary_output.h"

namespace tarnel {

class OutputFile {
public:
    explicit OutputFile(const std::string& path, bool append = false);  // throws ToolError
    ~OutputFile();  // without close(), nothing is left under the name
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    void close();  // flushes; throws on a failed write (a full disk)
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<TemporaryOutput> temporary_;  // none for standard output
    FILE* file_;
};

}  // namespace tarnel
