// Wall-clock times of recordings: a start given by the user or read from a
// file name, times in a recording given as seconds or as a time of day, and
// the texts the front ends show them as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel {

// A date and time to the microsecond, with the offset from UTC it was
// given with. A start without an offset is taken as UTC; a time without
// one is in the start's zone.
struct WallTime {
    int64_t civilMicros = 0;  // the date and time as written, counted as if it were UTC
    std::optional<int> offsetMinutes;

    int offset() const { return offsetMinutes.value_or(0); }
    int64_t utcMicros() const { return civilMicros - int64_t(offset()) * 60'000'000; }
    // The same instant `micros` later, in the same zone.
    WallTime plus(int64_t micros) const { return {civilMicros + micros, offsetMinutes}; }
};

// "2026-12-23T10:00:00", with ".mmm" (up to six digits) and "Z" or
// "+01:00" optional; a space may stand for the T. nullopt otherwise.
std::optional<WallTime> parseWallTime(const std::string& text);

// The start a file's name gives with strptime's directives, e.g.
// cam_%Y%m%dT%H%M%S for cam_20261223T100006.tpk (%z reads an offset). The
// format must match the start of the name, folder left out; nullopt when it
// does not.
std::optional<WallTime> startFromName(const std::string& path, const std::string& format);

// "2026-12-23 10:00:07": the whole second, as the time track shows it.
std::string cueText(const WallTime& time);
// "2026-12-23T10:00:07.300+01:00" (the offset only when given): to the millisecond.
std::string isoText(const WallTime& time);
// "2026-12-23T09:00:07.300000Z": the instant in UTC, as containers keep creation_time.
std::string utcText(const WallTime& time);

// A point in a recording: seconds from its start, or a wall-clock time.
struct TimePoint {
    std::optional<int64_t> micros;  // "7.3", "01:07", "1:02:03.5"
    std::optional<WallTime> wall;
};

// Seconds ("7.3"), [HH:]MM:SS[.mmm] or a wall-clock time; nullopt otherwise.
std::optional<TimePoint> parseTimePoint(const std::string& text);

// Microseconds from `start` to `time` (negative before it).
int64_t microsSince(const WallTime& start, const WallTime& time);

}  // namespace tarnel
