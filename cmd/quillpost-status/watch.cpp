/*
 * Turns job rows and the remembered misses into notices, and notices into journal entries. A round
 * runs from readWatchState through noticesDue to noticeEntry, with recordNotice applied for each
 * notice and watchStateText giving the text to keep. The state, keyed by job kind and name, is
 * what links one round to the next: a key present means the miss was already told. Nothing here
 * changes it except recordNotice, so a notice that is not recorded comes up again next time.
 */
#include "cmd/quillpost-status/watch.hpp"

#include <algorithm>
#include <cstdint>

#include "base/field_names.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

namespace status {

bool keepable(std::string_view text) {
  return !text.empty() && text.find_first_of("\n\t") == std::string_view::npos;
}

std::string wallClock(absl::Time time, const absl::TimeZone& zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S %Ez", time, zone);
}

WatchState readWatchState(std::string_view text) {
  WatchState state;
  for (const std::string_view line : base::split(text, '\n')) {
    // Cuts at the first two tabs only. For "runner", tab, "90", tab, "nightly", `first` is 6 and
    // `second` is 9, so the number is the 2 characters from 7 and the name starts at 10. A third
    // tab would land in the name, which keepable then refuses.
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    const std::optional<JobKind> kind = kindNamed(line.substr(0, first));
    const std::optional<std::int64_t> seconds =
        base::parseInteger(line.substr(first + 1, second - first - 1));
    const std::string_view name = line.substr(second + 1);
    if (!kind || !seconds || !keepable(name)) continue;
    // If a job stands on two lines, the later one wins.
    state[{*kind, std::string(name)}] = absl::FromUnixSeconds(*seconds);
  }
  return state;
}

std::string watchStateText(const WatchState& state) {
  std::string text;
  for (const auto& [key, expected] : state) {
    text += std::string(kindName(key.first)) + "\t" +
            std::to_string(absl::ToUnixSeconds(expected)) + "\t" + key.second + "\n";
  }
  return text;
}

std::vector<Notice> noticesDue(const std::vector<JobRow>& rows, const WatchState& state,
                               absl::Time now) {
  std::vector<Notice> notices;
  for (const JobRow& row : rows) {
    if (!keepable(row.name)) continue;
    // A run exactly at overdueAt is not yet overdue. nextExpected is tested too because the missed
    // notice dereferences it.
    const bool overdue = row.overdueAt && row.nextExpected && now > *row.overdueAt;
    const std::optional<absl::Time> lastRun =
        row.lastRun ? std::optional<absl::Time>(row.lastRun->at) : std::nullopt;
    const auto reported = state.find({row.kind, row.name});
    // Only the key's presence counts, not its time: a job that stays overdue while its expected
    // run moves on gets no second notice.
    if (overdue && reported == state.end()) {
      notices.push_back({.kind = Notice::Kind::kMissed,
                         .jobKind = row.kind,
                         .job = row.name,
                         .schedule = row.schedule,
                         .expected = *row.nextExpected,
                         .lastRun = lastRun});
    } else if (!overdue && reported != state.end()) {
      // Carries the remembered run, the one reported as missed, since the row's nextExpected may
      // have moved on.
      notices.push_back({.kind = Notice::Kind::kBack,
                         .jobKind = row.kind,
                         .job = row.name,
                         .schedule = row.schedule,
                         .expected = reported->second,
                         .lastRun = lastRun});
    }
  }
  return notices;
}

void recordNotice(WatchState& state, const Notice& notice) {
  if (notice.kind == Notice::Kind::kMissed) {
    // Stored as a time but written in whole seconds by watchStateText, so a fraction is lost on
    // the way through the file.
    state[{notice.jobKind, notice.job}] = notice.expected;
  } else {
    state.erase({notice.jobKind, notice.job});
  }
}

NoticeEntry noticeEntry(const Notice& notice, const absl::TimeZone& zone) {
  namespace field = base::field;
  NoticeEntry entry;
  const std::string job = notice.job + " (" + std::string(kindName(notice.jobKind)) + ")";
  const bool missed = notice.kind == Notice::Kind::kMissed;
  entry.fields = {{std::string(field::kSyslogIdentifier), "quillpost-watch"},
                  {std::string(field::kWatch), missed ? "missed" : "back"},
                  {std::string(field::kJob), notice.job},
                  {std::string(field::kJobKind), std::string(kindName(notice.jobKind))},
                  {std::string(field::kExpected),
                   base::formatRfc3339(notice.expected, zone, base::Fraction::kNone)}};
  // Added only when known, so an entry has no empty schedule field.
  if (!notice.schedule.empty()) entry.fields.emplace(field::kSchedule, notice.schedule);
  if (missed) {
    entry.priority = 3;
    entry.message = job + " missed its run due at " + wallClock(notice.expected, zone);
    if (!notice.schedule.empty()) entry.message += " (schedule " + notice.schedule + ")";
    // Leaves before the last run is looked at; that field belongs to a return alone.
    return entry;
  }
  entry.priority = 5;
  entry.message = job + " ran again";
  if (notice.lastRun) {
    entry.message += " at " + wallClock(*notice.lastRun, zone);
    entry.fields.emplace(field::kLastRun,
                         base::formatRfc3339(*notice.lastRun, zone, base::Fraction::kNone));
  }
  entry.message += ", after missing its run due at " + wallClock(notice.expected, zone);
  return entry;
}

}  // namespace status
