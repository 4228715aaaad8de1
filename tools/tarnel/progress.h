// The progress line on standard error, drawn only when it is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnel {

class Progress {
public:
    explicit Progress(bool quiet);
    void update(uint64_t bytesRead, uint64_t bytesTotal, size_t packets);
    void finish();  // clears the line

private:
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace tarnel
