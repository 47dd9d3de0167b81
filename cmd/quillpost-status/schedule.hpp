// When a job is next due, from the schedule its runner entry carries
// (QUILLPOST_SCHEDULE): five crontab fields or "every N UNIT".
//
//   nextRunAfter("0 3 * * *", lastStart, zone)   the next 03:00 after lastStart
//   nextRunAfter("every 2 hours", lastStart, zone)  lastStart + 2 h
#pragma once

#include <optional>
#include <string_view>

#include "absl/time/time.h"

namespace status {

// The first time after `after` that `schedule` names, in `zone`'s wall-clock
// time. A crontab schedule has five fields, minute, hour, day of the month,
// month and weekday, each "*", a number, a range "A-B", either with a step
// "/N", or a list of those joined by ","; months and weekdays may be named by
// their first three letters ("jan", "mon"), and weekday 7 is Sunday. As in
// cron, when both the day of the month and the weekday are restricted, a day
// matching either is due. A wall-clock time that the zone skips (a change to
// summer time) is taken at the instant after the gap. "every N UNIT" (UNIT
// minute, hour, day, week, month or year, a plural too) is `after` plus N
// units. Nothing for any other text (Quartz' "L", "W", "#" and "?" among
// them) and for a crontab that names no time in the next eight years
// ("0 0 31 2 *").
std::optional<absl::Time> nextRunAfter(std::string_view schedule, absl::Time after,
                                       const absl::TimeZone& zone);

}  // namespace status
