/*
 * Checks when a job is next due, for five-field crontab schedules and for "every N units" phrases.
 * A table gives a schedule, an instant and the run expected after it; at() turns the wall-clock
 * text into absolute times in the zone that is also handed to nextRunAfter, so both sides of a
 * comparison mean the same clock. A schedule that cannot be read and one that never comes due both
 * answer with an empty optional. A second test covers the hour that a change to summer time leaves
 * out.
 */
#include "cmd/quillpost-status/schedule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace status {
namespace {

// A text that does not parse fails the test but does not stop it, so the comparison that follows
// still runs.
absl::Time at(const char* text, const absl::TimeZone& zone) {
  absl::Time time;
  std::string error;
  EXPECT_TRUE(absl::ParseTime("%Y-%m-%d %H:%M:%S", text, zone, &time, &error)) << error;
  return time;
}

TEST(NextRunAfter, FollowsCrontabFieldsAndIntervals) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  // The next run is strictly later than the given instant: with hours 9, 13 and 17, 13:00 leads to
  // 17:00. "5/20" counts from 5 to the end of the hour, 5, 25 and 45, so 10:26 leads to 10:45. A
  // month after 31 January would be 31 February, which runs over into 3 March.
  const struct {
    const char* schedule;
    const char* after;
    const char* next;  // nullptr: none
  } kCases[] = {
      {"0 3 * * *", "2026-12-17 03:00:05", "2026-12-18 03:00:00"},
      {"0 3 * * *", "2026-12-17 02:59:00", "2026-12-17 03:00:00"},
      {"*/15 * * * *", "2026-12-17 10:07:00", "2026-12-17 10:15:00"},
      {"5/20 * * * *", "2026-12-17 10:26:00", "2026-12-17 10:45:00"},
      {"0 9-17/4 * * *", "2026-12-17 13:00:00", "2026-12-17 17:00:00"},
      {"30 2 * * 1-5", "2026-12-18 03:00:00", "2026-12-21 02:30:00"},  // Friday to Monday
      {"0 0 * * sun", "2026-12-17 00:00:00", "2026-12-20 00:00:00"},
      {"0 0 * * 7", "2026-12-17 00:00:00", "2026-12-20 00:00:00"},
      {"0 0 1 jan *", "2026-12-17 00:00:00", "2027-01-01 00:00:00"},
      {"0 12 1,15 * *", "2026-12-02 00:00:00", "2026-12-15 12:00:00"},
      // Both days restricted: either one is due, as in cron.
      {"0 0 25 * mon", "2026-12-17 00:00:00", "2026-12-21 00:00:00"},
      {"0 0 29 2 *", "2026-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"every 2 hours", "2026-12-17 10:07:00", "2026-12-17 12:07:00"},
      {"every 1 minute", "2026-12-17 10:07:00", "2026-12-17 10:08:00"},
      {"every 1 month", "2026-01-31 10:00:00", "2026-03-03 10:00:00"},
      {"every 2 weeks", "2026-12-17 10:00:00", "2026-12-31 10:00:00"},
      {"0 0 31 2 *", "2026-12-17 00:00:00", nullptr},
      {"0 0 L * *", "2026-12-17 00:00:00", nullptr},
      {"0 3 * *", "2026-12-17 00:00:00", nullptr},
      {"61 * * * *", "2026-12-17 00:00:00", nullptr},
      {"every 0 days", "2026-12-17 00:00:00", nullptr},
      {"every 2 fortnights", "2026-12-17 00:00:00", nullptr},
      {"*/0 * * * *", "2026-12-17 00:00:00", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.schedule) + " after " + c.after);
    const std::optional<absl::Time> next = nextRunAfter(c.schedule, at(c.after, utc), utc);
    if (c.next == nullptr) {
      EXPECT_EQ(next, std::nullopt);
    } else {
      EXPECT_EQ(next, at(c.next, utc));
    }
  }
}

TEST(NextRunAfter, TakesASkippedWallClockTimeAtTheEndOfTheGap) {
  absl::TimeZone vienna;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Vienna", &vienna));
  // 2026-03-29 02:30 does not exist in Vienna: clocks go from 02:00 to 03:00.
  EXPECT_EQ(nextRunAfter("30 2 * * *", at("2026-03-28 12:00:00", vienna), vienna),
            at("2026-03-29 03:00:00", vienna));
  // 03:00 is the first wall-clock time after the gap, so this schedule and the skipped 02:30 fall
  // on the same instant, 01:00 UTC.
  EXPECT_EQ(nextRunAfter("0 3 * * *", at("2026-03-28 12:00:00", vienna), vienna),
            at("2026-03-29 03:00:00", vienna));
}

}  // namespace
}  // namespace status
