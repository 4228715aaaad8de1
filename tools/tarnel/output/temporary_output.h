// Every file the tool writes goes under a temporary name beside its own
// (OUT.partial, or OUT.partial-2, ... while that name is taken) and takes
// its name only when the command is done: commitOutputs() renames every
// completed temporary at once, so the parts of one run (out.y4m, out-2.y4m)
// appear together. A failed command, and SIGINT, SIGTERM, SIGHUP or
// SIGPIPE, remove the temporaries instead, so nothing is ever left under a
// final name half written. An output that is one of the command's inputs
// is refused before anything is opened for writing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnel {

// Remembers the command's inputs that exist (device and inode): an output
// that is one of them, by a hard link or a symlink too, is refused.
void protectInputs(const std::vector<std::string>& inputs);
// Throws UsageError naming both when `output` is a protected input; "-"
// (standard output) and a path that does not exist pass.
void refuseInputAsOutput(const std::string& output);

// Whether two output names are one file, by name or (for a file that
// exists) a link: written both, one would be renamed over the other. A
// device such as /dev/null takes both; "-" is no file.
bool nameOneFile(const std::string& first, const std::string& second);

// One temporary file for `path`, open for writing.
class TemporaryOutput {
public:
    // With `append`, reopens what an earlier input of this command left for
    // `path`, if anything, to write after it. Throws ToolError naming
    // `path`, UsageError when `path` is an input.
    TemporaryOutput(const std::string& path, bool append);
    // Unless complete, removes the temporary (an appended one goes back to
    // what it held before).
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    // The open descriptor, handed over to the caller, who closes it.
    int takeDescriptor();
    const std::string& temporaryPath() const;
    // The file is whole: it takes its name at commitOutputs().
    void complete();

private:
    struct Entry* entry_;
    int descriptor_;
};

// Marks where the current input's outputs begin, for discardOutputsSince.
size_t outputMark();
// Renames every completed temporary to its final name; throws ToolError.
void commitOutputs();
// Removes the temporaries made since `mark` (all of them for 0); those of
// earlier inputs stay for the commit.
void discardOutputsSince(size_t mark);
inline void discardOutputs() { discardOutputsSince(0); }

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporaries before
// they end the process as they would have. Called once, before any output.
void removeOutputsOnSignals();

}  // namespace tarnel
