/*
 * Checks the RFC 3339 text of time stamps, for an offset in seconds and for a time zone with a
 * chosen form of the fraction. The cases pin down the rounding, which is always towards the past,
 * and the way the offset moves the date and is itself written.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "absl/time/civil_time.h"

namespace base {
namespace {

TEST(FormatRfc3339, WritesWholeSecondsAndOffsets) {
  const absl::Time moment =
      absl::FromCivil(absl::CivilSecond(2003, 7, 1, 10, 52, 37), absl::UTCTimeZone());
  // An offset moves the clock time by its full seconds but is written in hours and minutes, cut
  // towards zero: -17762 s is 4 h 56 min 2 s, so 10:52:37 becomes 05:56:35 with "-04:56". An
  // offset of 30 s is written "+00:00", since only an offset of exactly 0 gives "Z". One
  // millisecond before the moment falls in second 36.
  const struct {
    absl::Time time;
    int offset;
    std::string_view expected;
  } kCases[] = {
      {moment, 0, "2003-07-01T10:52:37Z"},
      {moment + absl::Milliseconds(999), 0, "2003-07-01T10:52:37Z"},
      {moment - absl::Milliseconds(1), 0, "2003-07-01T10:52:36Z"},
      {moment, 2 * 3600, "2003-07-01T12:52:37+02:00"},
      {moment, -(9 * 3600 + 30 * 60), "2003-07-01T01:22:37-09:30"},
      {moment, -17762, "2003-07-01T05:56:35-04:56"},
      {moment, 30, "2003-07-01T10:53:07+00:00"},
      {absl::FromCivil(absl::CivilSecond(-1, 12, 31, 23, 0, 0), absl::UTCTimeZone()), 0,
       "-0001-12-31T23:00:00Z"},
      {absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 0, 0), absl::UTCTimeZone()), 3600,
       "10000-01-01T00:00:00+01:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatRfc3339(c.time, c.offset), c.expected);
  }
}

// 2026-03-01T14:05:09Z
const absl::Time kMoment = absl::FromUnixSeconds(1772373909);

TEST(FormatRfc3339, ShortestFractionDropsTrailingZerosAndWritesTheZoneOffset) {
  // 120000 ns is 0.00012 s, so five digits are left once the trailing zeros go. In the last case
  // 14:05:09 plus 11:59 passes midnight, and the date must move to 2 March.
  const struct {
    const char* name;
    absl::Duration fraction;
    absl::TimeZone zone;
    const char* text;
  } kCases[] = {
      {"whole second, UTC", absl::ZeroDuration(), absl::UTCTimeZone(), "2026-03-01T14:05:09Z"},
      {"half second", absl::Milliseconds(500), absl::UTCTimeZone(), "2026-03-01T14:05:09.5Z"},
      {"nine digits", absl::Nanoseconds(123456789), absl::UTCTimeZone(),
       "2026-03-01T14:05:09.123456789Z"},
      {"trailing zeros", absl::Nanoseconds(120000), absl::UTCTimeZone(),
       "2026-03-01T14:05:09.00012Z"},
      {"east", absl::ZeroDuration(), absl::FixedTimeZone(3600), "2026-03-01T15:05:09+01:00"},
      {"west, half hour", absl::ZeroDuration(), absl::FixedTimeZone(-(3 * 3600 + 1800)),
       "2026-03-01T10:35:09-03:30"},
      {"date changes", absl::Nanoseconds(1), absl::FixedTimeZone(12 * 3600 - 60),
       "2026-03-02T02:04:09.000000001+11:59"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRfc3339(kMoment + c.fraction, c.zone, Fraction::kShortest), c.text);
  }
}

TEST(FormatRfc3339, MicrosecondsAlwaysSixDigitsCutOff) {
  // The extra 999 ns would round up to .123457 but are cut off. One microsecond before the epoch
  // is still a positive fraction of the second before it.
  const struct {
    absl::Time time;
    const char* text;
  } kCases[] = {
      {absl::UnixEpoch(), "1970-01-01T00:00:00.000000Z"},
      {absl::FromUnixMicros(1772373909123456) + absl::Nanoseconds(999),
       "2026-03-01T14:05:09.123456Z"},
      {absl::FromUnixMicros(-1), "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRfc3339(c.time, absl::UTCTimeZone(), Fraction::kMicroseconds), c.text);
  }
}

}  // namespace
}  // namespace base
