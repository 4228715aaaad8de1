/*
 * Redraws one status line in place: update() returns to the start of the line and writes over the
 * old text, and finish() erases it if anything was drawn.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace tarnel {

Progress::Progress(bool quiet)
    : enabled_(!quiet && isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()), lastDrawn_(start_) {}

// The 100 ms limit also counts from construction, so a short job draws nothing until bytesRead
// reaches a known bytesTotal, which skips the limit.
void Progress::update(uint64_t bytesRead, uint64_t bytesTotal, size_t packets) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // Redrawing at every packet would cost more than decoding small ones.
    if (now - lastDrawn_ < std::chrono::milliseconds(100) && (bytesTotal == 0 || bytesRead < bytesTotal)) return;
    lastDrawn_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? double(packets) / seconds : 0.0;
    if (bytesTotal == 0) {  // a live input: no end to measure against
        std::fprintf(stderr, "\r%.1f MB  %zu packets  %.0f packets/s ", double(bytesRead) / 1e6, packets, rate);
        drawn_ = true;
        return;
    }
    double fraction = double(bytesRead) / double(bytesTotal);
    constexpr int kBarWidth = 30;
    // With 50 of 200 bytes read this is int(7.5) = 7: the precision cuts the string to 7 marks and
    // the width pads it to 30.
    int filled = int(fraction * kBarWidth);
    std::fprintf(stderr, "\r[%-*.*s] %3d%%  %zu packets  %.0f packets/s ", kBarWidth, filled,
                 "##############################", int(fraction * 100), packets, rate);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
}

}  // namespace tarnel
