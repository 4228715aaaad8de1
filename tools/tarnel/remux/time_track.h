// A subtitle track of wall-clock times, one cue a second ("2026-12-23
// 10:00:07"), over the stretches of a file that have a known start: mov_text
// in MP4 and QuickTime, SubRip in Matroska, encoded by libavcodec.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "remux/container_file.h"
#include "stream/wall_clock.h"

namespace tarnel {

class TimeTrack {
public:
    explicit TimeTrack(ContainerFile& file);  // throws ToolError
    TimeTrack(const TimeTrack&) = delete;
    TimeTrack& operator=(const TimeTrack&) = delete;

    // [beginMicros, endMicros) of the file shows `atZero` plus the file's
    // time; stretches come in order and do not overlap. A gap between two
    // has no cue.
    void addSpan(int64_t beginMicros, int64_t endMicros, const WallTime& atZero);
    // Writes the cues that begin before `micros` of the file.
    void writeUntil(int64_t micros);
    void finish() { writeUntil(INT64_MAX); }

    size_t cues() const { return cues_; }

private:
    struct Span {
        int64_t begin, end;
        WallTime atZero;
    };
    void writeCue(int64_t begin, int64_t end, const std::string& text);

    ContainerFile& file_;
    int stream_ = -1;
    AvPointer<AVCodecContext> encoder_;
    AvPointer<AVPacket> packet_;
    std::deque<Span> spans_;
    size_t cues_ = 0;
};

}  // namespace tarnel
