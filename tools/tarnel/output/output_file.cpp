/*
 * Sends bytes through a stdio stream to standard output or to the descriptor of a TemporaryOutput,
 * which is marked complete only after the stream has closed without error.
 */
#include "output/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace tarnel {

OutputFile::OutputFile(const std::string& path, bool append)
    : path_(path == "-" ? "standard output" : path), file_(stdout) {
    if (path == "-") return;
    temporary_.emplace(path, append);
    int descriptor = temporary_->takeDescriptor();
    file_ = fdopen(descriptor, append ? "ab" : "wb");
    if (!file_) {
        // Saved first, since close() may overwrite errno.
        int error = errno;
        ::close(descriptor);
        throw ToolError(path_ + ": cannot create: " + std::strerror(error));
    }
}

OutputFile::~OutputFile() {
    if (file_ && file_ != stdout) std::fclose(file_);
}

void OutputFile::write(const void* data, size_t size) {
    if (size && std::fwrite(data, 1, size, file_) != size)
        throw ToolError(path_ + ": write failed: " + std::strerror(errno));
}

void OutputFile::close() {
    // Cleared before the flush or close, so the destructor does not close the stream again when
    // this throws.
    FILE* file = file_;
    file_ = nullptr;
    int result = file == stdout ? std::fflush(file) : std::fclose(file);
    if (result != 0) throw ToolError(path_ + ": write failed: " + std::strerror(errno));
    if (temporary_) temporary_->complete();
}

}  // namespace tarnel
