// Wall-clock times: what --from, --to, --start and --start-from-name take,
// and the texts cues, manifests and frames show.
#include <gtest/gtest.h>

#include "stream/wall_clock.h"

namespace tarnel {
namespace {

// One row of the table. A row with micros set expects an offset, one with a non-empty wall expects
// a date and time, and one with neither expects the text to be refused.
struct PointCase {
    const char* text;
    // Held in microseconds: "1:02:03.5" is 3600 + 120 + 3.5 = 3723.5 seconds, so 3'723'500'000.
    std::optional<int64_t> micros;  // seconds into the recording
    const char* wall;               // else a date and time, as isoText gives it back; "" for no point
};

const PointCase kPointCases[] = {
    {"7.3", 7'300'000, ""},
    {"0", 0, ""},
    {"12.000001", 12'000'001, ""},
    {"01:07", 67'000'000, ""},
    {"1:02:03.5", 3'723'500'000, ""},
    {"100:00:00", 360'000'000'000, ""},
    {"2026-12-23T10:00:07.3", std::nullopt, "2026-12-23T10:00:07.300"},
    {"2026-12-23 10:00:07", std::nullopt, "2026-12-23T10:00:07.000"},
    {"2026-12-23T10:00:00+01:00", std::nullopt, "2026-12-23T10:00:00.000+01:00"},
    {"2026-12-23T10:00:00.25Z", std::nullopt, "2026-12-23T10:00:00.250+00:00"},
    {"2026-12-23T10:00:00-0330", std::nullopt, "2026-12-23T10:00:00.000-03:30"},
    // Not a point: no answer rather than a guess.
    {"", std::nullopt, ""},
    {"7.", std::nullopt, ""},
    {"-1", std::nullopt, ""},
    {"1:60", std::nullopt, ""},
    {"1:2:3:4", std::nullopt, ""},
    {"2026-13-01T00:00:00", std::nullopt, ""},
    {"2026-12-23T24:00:00", std::nullopt, ""},
    {"2026-12-23T10:00:00.1234567", std::nullopt, ""},
    {"7.3s", std::nullopt, ""},
};

class TimePoints : public testing::TestWithParam<PointCase> {};

TEST_P(TimePoints, AreSecondsClockTimesOrDatesAndTimes) {
    const PointCase& point = GetParam();
    std::optional<TimePoint> parsed = parseTimePoint(point.text);
    // Tests whether micros is present, not its value, so the "0" row still expects a point. wall
    // is dereferenced here and must never be null.
    if (!point.micros && !*point.wall) {
        EXPECT_FALSE(parsed) << point.text;
        return;
    }
    ASSERT_TRUE(parsed) << point.text;
    // Compares two optionals, so a date-and-time row also checks that the parser left micros
    // empty.
    EXPECT_EQ(parsed->micros, point.micros);
    if (*point.wall) {
        ASSERT_TRUE(parsed->wall);
        EXPECT_EQ(isoText(*parsed->wall), point.wall);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, TimePoints, testing::ValuesIn(kPointCases));

// The format covers only the beginning of the file name: folders before it and text left over
// after it, such as ".tpk", do not prevent a match.
struct NameCase {
    const char* path;
    const char* format;
    const char* start;  // isoText, or "" when the name does not match
};

const NameCase kNameCases[] = {
    {"cam_20261223T100006.tpk", "cam_%Y%m%dT%H%M%S", "2026-12-23T10:00:06.000"},
    {"/archive/2026/cam_20261223T100006.tpk", "cam_%Y%m%dT%H%M%S", "2026-12-23T10:00:06.000"},
    {"front-2026-12-23_23-59-59.tpk", "front-%Y-%m-%d_%H-%M-%S", "2026-12-23T23:59:59.000"},
    {"cam_20261223T100006+0100.tpk", "cam_%Y%m%dT%H%M%S%z", "2026-12-23T10:00:06.000+01:00"},
    {"door_20261223T100006.tpk", "cam_%Y%m%dT%H%M%S", ""},
    {"cam_2026.tpk", "cam_%Y%m%dT%H%M%S", ""},
};

class NamedStarts : public testing::TestWithParam<NameCase> {};

TEST_P(NamedStarts, ComeFromTheStartOfTheFileName) {
    const NameCase& name = GetParam();
    std::optional<WallTime> start = startFromName(name.path, name.format);
    // An empty start marks a name that must give no time, either because its prefix differs or
    // because it ends before the format does.
    if (!*name.start) {
        EXPECT_FALSE(start) << name.path;
        return;
    }
    ASSERT_TRUE(start) << name.path;
    EXPECT_EQ(isoText(*start), name.start);
}

INSTANTIATE_TEST_SUITE_P(Names, NamedStarts, testing::ValuesIn(kNameCases));

TEST(WallClock, TimesWithoutAnOffsetAreInTheStartsZone) {
    WallTime start = *parseWallTime("2026-12-23T10:00:00+01:00");
    // The second time has no offset and is read at the start's +01:00, giving 7.3 seconds. The
    // next line names the same instant in UTC, an hour lower on the clock.
    EXPECT_EQ(microsSince(start, *parseWallTime("2026-12-23T10:00:07.3")), 7'300'000);
    EXPECT_EQ(microsSince(start, *parseWallTime("2026-12-23T09:00:07.3Z")), 7'300'000);
    // A time before the start gives a negative count; it is not clamped to zero.
    EXPECT_EQ(microsSince(start, *parseWallTime("2026-12-23T09:59:59")), -1'000'000);
    // Across midnight and a month's end.
    WallTime late = *parseWallTime("2026-12-31T23:59:59.5");
    EXPECT_EQ(microsSince(late, *parseWallTime("2027-01-01T00:00:00.5")), 1'000'000);
    // 23:59:59.5 plus 0.6 seconds is 00:00:00.1 on the next day; the cue text drops the fraction.
    EXPECT_EQ(cueText(late.plus(600'000)), "2027-01-01 00:00:00");
    // creation_time is the instant in UTC.
    EXPECT_EQ(utcText(start.plus(1'280'000)), "2026-12-23T09:00:01.280000Z");
    // With no offset to subtract, the clock digits come out unchanged and are labelled Z.
    EXPECT_EQ(utcText(*parseWallTime("2026-12-23T10:00:00")), "2026-12-23T10:00:00.000000Z");
}

}  // namespace
}  // namespace tarnel
