/*
 * Reads and prints dates with times of day, and measures the time between them. A WallTime holds
 * microseconds counted as if its civil date and time were UTC, with the zone's offset beside it,
 * unset when the text gives none. Parsing turns fields into microseconds through civilMicros,
 * printing goes back through civilFields, and the system's own time zone enters neither
 * conversion.
 */
#include "stream/wall_clock.h"

#include "stream/picture_clock.h"

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>


namespace tarnel {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the end of the year, where it
    // shifts no later month.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    // March is month 0 here. 1970-01-01 becomes year 1969: era 4, year 369 of it, day 306, so
    // 584388 + 135080 - 719468 = 0.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

int64_t civilMicros(const std::tm& fields, int64_t fractionMicros) {
    int64_t days = daysFromCivil(fields.tm_year + 1900, unsigned(fields.tm_mon + 1), unsigned(fields.tm_mday));
    int64_t seconds = days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    return seconds * kMicrosPerSecond + fractionMicros;
}

// Rounds down where plain division rounds towards zero: -1 microsecond belongs to second -1, not
// 0, which keeps times before 1970 right.
int64_t floorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return quotient - (value % divisor != 0 && (value < 0) != (divisor < 0));
}

std::tm civilFields(int64_t micros) {
    time_t seconds = time_t(floorDiv(micros, kMicrosPerSecond));
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fields;
}

// Reads the digits after the point as if padded to six: "25" gives 250000, and an empty group
// gives 0.
int64_t fractionDigits(const std::string& digits) {
    int64_t micros = 0;
    for (size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    return micros;
}

std::string formatted(const char* format, const std::tm& fields) {
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

// The sign is written on its own because -30 / 60 is 0 and would lose it: -30 gives "-00:30".
std::string offsetText(int minutes) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
    return text;
}

}  // namespace

std::optional<WallTime> parseWallTime(const std::string& text) {
    static const std::regex pattern(
        R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?(Z|([+-])(\d{2}):?(\d{2}))?)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return std::nullopt;
    std::tm fields{};
    fields.tm_year = std::stoi(match[1]) - 1900;
    fields.tm_mon = std::stoi(match[2]) - 1;
    fields.tm_mday = std::stoi(match[3]);
    fields.tm_hour = std::stoi(match[4]);
    fields.tm_min = std::stoi(match[5]);
    fields.tm_sec = std::stoi(match[6]);
    if (fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 ||
        fields.tm_sec > 59)
        return std::nullopt;
    WallTime time{civilMicros(fields, fractionDigits(match[7])), std::nullopt};
    if (match[8].matched) {
        // "+05:30" gives 330 and "-0330" gives -210. "Z" gives 0, which is not the same as an
        // unset offset.
        int minutes = match[8] == "Z" ? 0 : std::stoi(match[10]) * 60 + std::stoi(match[11]);
        time.offsetMinutes = match[9] == "-" ? -minutes : minutes;
    }
    return time;
}

std::optional<WallTime> startFromName(const std::string& path, const std::string& format) {
    std::string name = std::filesystem::path(path).filename().string();
    std::tm fields{};
    // Fields the format does not name keep their starting values, and a day of the month starts at
    // 1, not 0.
    fields.tm_mday = 1;
    const char* rest = strptime(name.c_str(), format.c_str(), &fields);
    // strptime returns the place where it stopped. Only a failed match is refused, so the name may
    // go on after the pattern, with an extension for instance.
    if (!rest) return std::nullopt;
    WallTime time{civilMicros(fields, 0), std::nullopt};
    if (format.find("%z") != std::string::npos) time.offsetMinutes = int(fields.tm_gmtoff / 60);
    return time;
}

std::string cueText(const WallTime& time) { return formatted("%Y-%m-%d %H:%M:%S", civilFields(time.civilMicros)); }

// Milliseconds are cut, not rounded, and stay within 0 to 999 before 1970 too: -1 microsecond
// gives -1 - (-1 * 1000) = 999.
std::string isoText(const WallTime& time) {
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03lld",
                  (long long)(floorDiv(time.civilMicros, 1000) - floorDiv(time.civilMicros, kMicrosPerSecond) * 1000));
    std::string text = formatted("%Y-%m-%dT%H:%M:%S", civilFields(time.civilMicros)) + millis;
    return time.offsetMinutes ? text + offsetText(*time.offsetMinutes) : text;
}

std::string utcText(const WallTime& time) {
    const int64_t utc = time.utcMicros();
    char micros[16];
    std::snprintf(micros, sizeof micros, ".%06lldZ", (long long)(utc - floorDiv(utc, kMicrosPerSecond) * kMicrosPerSecond));
    return formatted("%Y-%m-%dT%H:%M:%S", civilFields(utc)) + micros;
}

// Tries a full date first, then plain seconds, then a clock reading with optional hours. The
// result has just one of its two values set: microseconds or a wall time.
std::optional<TimePoint> parseTimePoint(const std::string& text) {
    if (auto wall = parseWallTime(text)) return TimePoint{std::nullopt, wall};
    static const std::regex seconds(R"((\d+)(?:\.(\d{1,6}))?)");
    static const std::regex clock(R"((?:(\d+):)?(\d{1,2}):(\d{2})(?:\.(\d{1,6}))?)");
    std::smatch match;
    if (std::regex_match(text, match, seconds))
        return TimePoint{std::stoll(match[1]) * kMicrosPerSecond + fractionDigits(match[2]), std::nullopt};
    // Only the seconds are held below 60, so "75:00" is 4500 s; "1:02:03.5" gives 3723.5 s.
    if (std::regex_match(text, match, clock) && std::stoi(match[3]) < 60) {
        int64_t hours = match[1].matched ? std::stoll(match[1]) : 0;
        int64_t total = (hours * 3600 + std::stoll(match[2]) * 60 + std::stoll(match[3])) * kMicrosPerSecond;
        return TimePoint{total + fractionDigits(match[4]), std::nullopt};
    }
    return std::nullopt;
}

// A time without an offset is taken to be in the start's zone, so "12:00" on the start's date is
// one hour after an 11:00+02:00 start.
int64_t microsSince(const WallTime& start, const WallTime& time) {
    WallTime zoned = time;
    if (!zoned.offsetMinutes) zoned.offsetMinutes = start.offsetMinutes;
    return zoned.utcMicros() - start.utcMicros();
}

}  // namespace tarnel
