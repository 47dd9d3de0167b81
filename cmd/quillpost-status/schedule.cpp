/*
 * Finds when a job is next due from its schedule text. A text that begins with "every" is plain
 * arithmetic on the given time; any other is read as a crontab into sets of allowed values, and
 * the calendar is then searched day by day for the first match. Reading settles what the search
 * relies on: values within range, Sunday as 0, and whether each of the two day fields was
 * restricted. No state is kept between calls, and a text that can't be read yields nothing.
 */
#include "cmd/quillpost-status/schedule.hpp"

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace status {
namespace {

// The values a crontab field allows, as bits 0..59.
using FieldSet = std::bitset<60>;

struct FieldRange {
  int low;
  int high;
  std::span<const std::string_view> names;  // names of low, low + 1, ...
};

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Tries the names first, in any case: "Mon" is at index 1 from low 0, so 1, and "jan" at index 0
// from low 1, also 1. Numbers up to 99 pass here; readField checks them against the field's range.
std::optional<int> valueOf(std::string_view text, const FieldRange& range) {
  const std::string lower = base::asciiLowerCased(text);
  for (std::size_t i = 0; i < range.names.size(); ++i) {
    if (lower == range.names[i]) return range.low + static_cast<int>(i);
  }
  const std::optional<std::uint64_t> number = base::parseWholeNumber(text, 99);
  if (!number) return std::nullopt;
  return static_cast<int>(*number);
}

// One field; `high` may exceed the range by one for weekday 7 (Sunday).
std::optional<FieldSet> readField(std::string_view text, const FieldRange& range, int allowedHigh) {
  // The items of a list are joined: "1,5-7" sets 1, 5, 6 and 7. One bad item voids the whole
  // field.
  FieldSet set;
  for (std::string_view item : base::split(text, ',')) {
    int step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      const std::optional<std::uint64_t> n = base::parseWholeNumber(item.substr(slash + 1), 99);
      // A step of zero would keep the loop below from ever ending.
      if (!n || *n == 0) return std::nullopt;
      step = static_cast<int>(*n);
      item = item.substr(0, slash);
    }
    // The values of "*", with or without a step. The end is range.high and not allowedHigh, so "*"
    // as a weekday is 0 to 6 and doesn't name Sunday twice.
    int low = range.low;
    int high = range.high;
    if (item != "*") {
      // With no dash, `dash` is npos and the substr below takes the whole item.
      const std::size_t dash = item.find('-');
      const std::optional<int> first = valueOf(item.substr(0, dash), range);
      if (!first) return std::nullopt;
      low = *first;
      high = *first;
      if (dash != std::string_view::npos) {
        const std::optional<int> last = valueOf(item.substr(dash + 1), range);
        if (!last) return std::nullopt;
        high = *last;
      } else if (step != 1) {
        high = allowedHigh;  // "5/15": from 5 to the end
      }
    }
    // Must come before the bits are set, as bitset::set throws on a position past its end. Ranges
    // don't wrap round: "22-2" is refused.
    if (low < range.low || high > allowedHigh || low > high) return std::nullopt;
    // The step counts from the low end: "10-40/15" sets 10, 25 and 40.
    for (int v = low; v <= high; v += step) set.set(static_cast<std::size_t>(v));
  }
  return set;
}

// The two flags are needed because the sets can't tell "*" from a range that covers everything:
// "1-31" allows the same days as "*" but counts as a restriction.
struct Crontab {
  FieldSet minutes, hours, days, months, weekdays;
  bool daysRestricted = false;
  bool weekdaysRestricted = false;

  // "0 0 13 * 5" is due on each 13th and on each Friday. If one field is "*", its set is full and
  // the "and" leaves the choice to the other.
  bool dayMatches(const absl::CivilDay& day) const {
    const bool byDate = days.test(static_cast<std::size_t>(day.day()));
    // A crontab counts from Sunday: absl's Monday 0 becomes 1, and its Sunday 6 becomes 7 % 7 = 0.
    const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;  // Monday is 0 in absl
    const bool byWeekday = weekdays.test(static_cast<std::size_t>(weekday));
    if (daysRestricted && weekdaysRestricted) return byDate || byWeekday;
    return byDate && byWeekday;
  }
};

std::optional<Crontab> readCrontab(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::string_view part : base::split(text, ' ')) {
    if (!part.empty()) fields.push_back(part);
  }
  if (fields.size() != 5) return std::nullopt;
  const auto minutes = readField(fields[0], {0, 59, {}}, 59);
  const auto hours = readField(fields[1], {0, 23, {}}, 23);
  const auto days = readField(fields[2], {1, 31, {}}, 31);
  const auto months = readField(fields[3], {1, 12, kMonthNames}, 12);
  auto weekdays = readField(fields[4], {0, 6, kWeekdayNames}, 7);
  if (!minutes || !hours || !days || !months || !weekdays) return std::nullopt;
  // dayMatches tests 0 to 6 only, so 7 is carried over to 0; "5-7" then means Friday, Saturday and
  // Sunday.
  if (weekdays->test(7)) weekdays->set(0);
  return Crontab{*minutes, *hours, *days, *months, *weekdays, fields[2] != "*", fields[4] != "*"};
}

std::optional<absl::Time> nextCrontabRun(const Crontab& crontab, absl::Time after,
                                         const absl::TimeZone& zone) {
  // The search begins at the next whole minute: after 03:00:20 it is 03:01, and after 03:00:00 it
  // is 03:01 as well, so the run at `after` isn't found again.
  const absl::CivilMinute start = absl::ToCivilMinute(after, zone) + 1;
  absl::CivilDay day(start);
  // Long enough for 29 February, which can be eight years away when a century year such as 2100
  // has none.
  constexpr int kDaysSearched = 8 * 366;
  for (int i = 0; i < kDaysSearched; ++i, ++day) {
    if (!crontab.months.test(static_cast<std::size_t>(day.month())) || !crontab.dayMatches(day)) {
      continue;
    }
    for (int hour = 0; hour < 24; ++hour) {
      if (!crontab.hours.test(static_cast<std::size_t>(hour))) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!crontab.minutes.test(static_cast<std::size_t>(minute))) continue;
        const absl::CivilMinute candidate(day.year(), day.month(), day.day(), hour, minute);
        // Matters on the first day only, whose earlier times have passed.
        if (candidate < start) continue;
        // If clocks jump from 02:00 to 03:00, a run set for 02:30 is due at the jump. A time that
        // occurs twice is taken at its first occurrence.
        const absl::TimeZone::TimeInfo info = zone.At(candidate);
        const absl::Time at =
            info.kind == absl::TimeZone::TimeInfo::SKIPPED ? info.trans : info.pre;
        // Later on the clock isn't always later in time: in the second pass of a repeated hour, at
        // 02:10, the first 02:30 is already over and must be passed by.
        if (at > after) return at;
      }
    }
  }
  return std::nullopt;
}

std::optional<absl::Time> nextIntervalRun(std::string_view text, absl::Time after,
                                          const absl::TimeZone& zone) {
  std::vector<std::string_view> parts;
  for (std::string_view part : base::split(text, ' ')) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.size() != 3 || parts[0] != "every") return std::nullopt;
  const std::optional<std::uint64_t> n = base::parseWholeNumber(parts[1], 1'000'000);
  if (!n || *n == 0) return std::nullopt;
  std::string_view unit = parts[2];
  if (unit.ends_with('s')) unit.remove_suffix(1);
  const auto count = static_cast<std::int64_t>(*n);
  // Minutes and hours are elapsed time. The longer units below move the wall-clock date instead,
  // so "every 1 day" from 03:00 stays at 03:00 across a clock change.
  if (unit == "minute") return after + absl::Minutes(count);
  if (unit == "hour") return after + absl::Hours(count);
  const absl::CivilSecond at = absl::ToCivilSecond(after, zone);
  std::optional<absl::CivilSecond> next;
  if (unit == "day")
    next = absl::CivilSecond(at.year(), at.month(), at.day() + count, at.hour(), at.minute(),
                             at.second());
  if (unit == "week")
    next = absl::CivilSecond(at.year(), at.month(), at.day() + 7 * count, at.hour(), at.minute(),
                             at.second());
  // CivilSecond carries a date that doesn't exist forward: 31 January plus one month is 31
  // February, which becomes 3 March, or 2 March in a leap year.
  if (unit == "month")
    next = absl::CivilSecond(at.year(), at.month() + count, at.day(), at.hour(), at.minute(),
                             at.second());
  if (unit == "year")
    next = absl::CivilSecond(at.year() + count, at.month(), at.day(), at.hour(), at.minute(),
                             at.second());
  // Still empty when the unit is none of those above.
  if (!next) return std::nullopt;
  return absl::FromCivil(*next, zone);
}

}  // namespace

std::optional<absl::Time> nextRunAfter(std::string_view schedule, absl::Time after,
                                       const absl::TimeZone& zone) {
  if (schedule.starts_with("every")) return nextIntervalRun(schedule, after, zone);
  const std::optional<Crontab> crontab = readCrontab(schedule);
  if (!crontab) return std::nullopt;
  return nextCrontabRun(*crontab, after, zone);
}

}  // namespace status
