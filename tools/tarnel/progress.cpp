/*
 * Draws a throttled progress line on standard error, measured from construction. Callers repeat
 * update() and end with finish(), which erases the line only if one was drawn.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace tarnel {

Progress::Progress(bool quiet)
    : enabled_(!quiet && isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()), lastDrawn_(start_) {}

void Progress::update(uint64_t bytesRead, uint64_t bytesTotal, size_t packets) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // Redrawing at every packet would cost more than decoding small ones.
    if (now - lastDrawn_ < std::chrono::milliseconds(100) && bytesRead < bytesTotal) return;
    lastDrawn_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // An empty input counts as complete, which also avoids dividing by zero.
    double fraction = bytesTotal ? double(bytesRead) / double(bytesTotal) : 1.0;
    constexpr int kBarWidth = 30;
    // Rounds down: 45 of 100 bytes gives 13 of 30 marks, and the field width pads the rest with
    // spaces.
    int filled = int(fraction * kBarWidth);
    std::fprintf(stderr, "\r[%-*.*s] %3d%%  %zu packets  %.0f packets/s ", kBarWidth, filled,
                 "##############################", int(fraction * 100), packets,
                 seconds > 0 ? double(packets) / seconds : 0.0);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
}

}  // namespace tarnel
