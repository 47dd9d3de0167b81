/*
 * Brings systemd's timers into the job rows from two sources: journal entries about their
 * services, which ServiceRuns::add turns into runs, and the manager's own record of each timer,
 * which addTimerRows lays over the rows. The journal's runs have to be in the rows before
 * addTimerRows is called, as it fills in only what they lack and weighs its last run against
 * theirs. Entries must reach add in the order they were written, because a process exit is held
 * until the entry that ends its unit. The rows leave sorted by kind and name.
 */
#include "cmd/quillpost-status/timers.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/field_names.hpp"
#include "base/signal_names.hpp"
#include "base/text.hpp"

namespace status {
namespace {

namespace field = base::field;

// The waitid codes of ExecMainCode.
constexpr int kExited = 1;
constexpr int kKilled = 2;
constexpr int kDumped = 3;

// Any result other than these two counts as a failure, an empty one included.
RunResult resultOf(std::string_view unitResult) {
  if (unitResult == "success") return RunResult::kOk;
  if (unitResult == "timeout") return RunResult::kTimedOut;
  return RunResult::kFailed;
}

// The service's last run, when its main process has exited.
std::optional<Run> serviceRun(const TimerUnit& timer) {
  const ServiceRun& service = timer.serviceRun;
  // An exit older than the start belongs to the run before, with the present one still going, so
  // there is no finished run to tell of.
  if (!service.started || !service.exited || *service.exited < *service.started) {
    return std::nullopt;
  }
  Run run;
  run.kind = JobKind::kTimer;
  run.name = timer.service;
  run.at = *service.started;
  run.duration = *service.exited - *service.started;
  run.result = resultOf(service.result);
  // The code decides how the status is read: as an exit status after a normal exit, as a signal
  // number after a kill or a core dump.
  if (service.code == kExited) run.exitStatus = service.status;
  if (service.code == kKilled || service.code == kDumped) {
    run.signal = base::signalFullName(service.status);
  }
  return run;
}

// Appends a row when none matches. The reference lasts only until rows is next added to or erased
// from.
JobRow& rowFor(std::vector<JobRow>& rows, JobKind kind, const std::string& name) {
  for (JobRow& row : rows) {
    if (row.kind == kind && row.name == name) return row;
  }
  JobRow& row = rows.emplace_back();
  row.kind = kind;
  row.name = name;
  return row;
}

// Folds the unit row of the timer's service, quillpost-notify's reports,
// into the timer's row: its runs count when the entries gave none.
void foldUnitRow(std::vector<JobRow>& rows, const std::string& service) {
  const auto unit = std::ranges::find_if(
      rows, [&](const JobRow& r) { return r.kind == JobKind::kUnit && r.name == service; });
  if (unit == rows.end()) return;
  // Taken out and erased before rowFor is called, since rowFor may append and so make the iterator
  // invalid.
  JobRow reports = std::move(*unit);
  rows.erase(unit);
  JobRow& row = rowFor(rows, JobKind::kTimer, service);
  // The reports tell of the same runs as the journal's entries, so adding them to a row that has
  // runs would count those twice.
  if (row.runs > 0) return;
  row.runs = reports.runs;
  row.recent = std::move(reports.recent);
  row.lastRun = std::move(reports.lastRun);
  if (row.lastRun) row.lastRun->kind = JobKind::kTimer;
  row.lastSuccess = reports.lastSuccess;
  row.missedAt = row.missedAt ? row.missedAt : reports.missedAt;
}

// The first match wins. A timer that is broken or stopped says so whatever its history, and being
// late outranks the result of the last run, which is then out of date. A last run that was skipped
// or gave a warning counts as ok.
JobState timerState(const TimerUnit& timer, const JobRow& row, absl::Time now) {
  if (timer.state.loadState != "loaded") return JobState::kBroken;
  if (timer.state.activeState == "inactive" || timer.state.activeState == "failed") {
    return JobState::kInactive;
  }
  if (row.missedAt) return JobState::kMissed;
  if (row.overdueAt && now > *row.overdueAt) return JobState::kOverdue;
  if (row.lastRun &&
      (row.lastRun->result == RunResult::kFailed || row.lastRun->result == RunResult::kTimedOut)) {
    return JobState::kFailing;
  }
  if (!row.lastRun) return JobState::kNeverSeen;
  return JobState::kOk;
}

}  // namespace

// These are the fields ServiceRuns::add looks up; the two have to be kept in step.
const std::vector<std::string_view> kServiceFieldsRead = {
    field::kUnit,     "MESSAGE_ID",           field::kUnitResult,
    field::kExitCode, field::kUnitExitStatus, "INVOCATION_ID",
};

// In the journal, matches on one field are alternatives and different fields must all hold: one of
// the services, one of the three messages, and process 1 as the sender.
std::vector<std::string> serviceMatches(const std::vector<TimerUnit>& timers) {
  std::vector<std::string> matches;
  for (const TimerUnit& timer : timers) {
    if (!timer.service.empty()) matches.push_back(std::string(field::kUnit) + "=" + timer.service);
  }
  // Without a unit to match, the message ids alone would select the entries of every service, so
  // no matches are given at all.
  if (matches.empty()) return matches;
  for (std::string_view id : {kUnitSucceededId, kUnitFailedId, kProcessExitedId}) {
    matches.push_back("MESSAGE_ID=" + std::string(id));
  }
  matches.emplace_back("_PID=1");
  return matches;
}

// Gives a run only for the entry that ends a unit. An exit entry is just stored under its unit,
// replacing an earlier one, to supply the exit status or signal if a failure follows.
std::optional<Run> ServiceRuns::add(const JournalRecord& record) {
  const auto unit = record.field(field::kUnit);
  const auto id = record.field("MESSAGE_ID");
  if (!unit || unit->empty() || !id) return std::nullopt;
  const std::string invocation(record.field("INVOCATION_ID").value_or(""));
  if (*id == kProcessExitedId) {
    exits_[std::string(*unit)] = {
        .invocation = invocation,
        .code = std::string(record.field(field::kExitCode).value_or("")),
        .status = std::string(record.field(field::kUnitExitStatus).value_or(""))};
    return std::nullopt;
  }
  if (*id != kUnitSucceededId && *id != kUnitFailedId) return std::nullopt;
  Run run;
  run.kind = JobKind::kTimer;
  run.name = std::string(*unit);
  // This is the end of the run, while serviceRun gives the start; addTimerRows allows for that
  // when it compares the two.
  run.at = record.time;
  const auto exit = exits_.find(run.name);
  if (*id == kUnitFailedId) {
    run.result = resultOf(record.field(field::kUnitResult).value_or(""));
    // An exit left from another invocation would give this failure a status that isn't its own.
    if (exit != exits_.end() && exit->second.invocation == invocation) {
      const std::optional<std::uint64_t> status = base::parseWholeNumber(exit->second.status, 255);
      if (status && exit->second.code == "exited") run.exitStatus = static_cast<int>(*status);
      if (status && (exit->second.code == "killed" || exit->second.code == "dumped")) {
        run.signal = base::signalFullName(static_cast<int>(*status));
      }
    }
  } else {
    run.exitStatus = 0;
  }
  // An exit serves one end entry only, and dropping it also keeps the map from growing with
  // finished runs.
  if (exit != exits_.end()) exits_.erase(exit);
  return run;
}

std::string timespanText(absl::Duration span) {
  constexpr std::pair<absl::Duration, std::string_view> kUnits[] = {
      {absl::Hours(24), "d"},  {absl::Hours(1), "h"},         {absl::Minutes(1), "min"},
      {absl::Seconds(1), "s"}, {absl::Milliseconds(1), "ms"}, {absl::Microseconds(1), "us"},
  };
  std::string text;
  for (const auto& [unit, name] : kUnits) {
    // The division leaves its remainder in `span` for the next smaller unit: 5400 s are 0 days,
    // then 1 hour with 1800 s left, then 30 minutes, "1h 30min". What is below a microsecond is
    // dropped.
    const std::int64_t count = absl::IDivDuration(span, unit, &span);
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + std::string(name);
  }
  return text.empty() ? "0" : text;
}

std::string timerSchedule(const TimerUnit& timer) {
  std::string text;
  const auto add = [&](const std::string& item) {
    if (!text.empty()) text += "; ";
    text += item;
  };
  for (const auto& [setting, calendar] : timer.calendars) add(setting + "=" + calendar);
  for (const auto& [setting, span] : timer.spans) {
    // The manager names them "OnUnitActiveUSec"; the unit file and systemctl
    // show say "OnUnitActiveSec".
    std::string name = setting;
    if (name.ends_with("USec")) name.replace(name.size() - 4, 4, "Sec");
    add(name + "=" + timespanText(span));
  }
  return text;
}

void addTimerRows(std::vector<JobRow>& rows, const std::vector<TimerUnit>& timers, absl::Time now) {
  for (const TimerUnit& timer : timers) {
    // A timer that names no service still gets a row, under its own name.
    const std::string name = timer.service.empty() ? timer.name : timer.service;
    // Has to come before `row` is taken, because it can erase and append rows and leave the
    // reference dangling.
    foldUnitRow(rows, name);
    JobRow& row = rowFor(rows, JobKind::kTimer, name);
    row.timer = timer.name;
    row.schedule = timerSchedule(timer);
    if (const std::optional<Run> run = serviceRun(timer)) {
      // The entries' run of the same invocation is at its end.
      if (row.runs == 0) {
        row.runs = 1;
        row.recent = {run->result};
      }
      // An entry is written shortly after the exit it tells of. With an exit at 03:00:12.4 and its
      // entry at 03:00:12.9, the added second makes 13.4, so the manager's record, which has the
      // start and the duration, takes over. An entry from an hour later stays.
      if (!row.lastRun || *timer.serviceRun.exited + absl::Seconds(1) >= row.lastRun->at) {
        row.lastRun = *run;
        if (run->result == RunResult::kOk) row.lastSuccess = run->at;
      }
    }
    row.nextExpected = timer.nextElapse;
    row.overdueAt.reset();
    // A last trigger at or after the expected time means the timer has fired for it, so no
    // deadline is set.
    if (row.nextExpected && (!timer.lastTrigger || *timer.lastTrigger < *row.nextExpected)) {
      row.overdueAt = *row.nextExpected + kDefaultMargin;
    }
    // Comes last, as it reads the run and the deadline settled above.
    row.state = timerState(timer, row, now);
  }
  std::ranges::sort(rows, [](const JobRow& a, const JobRow& b) {
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
}

}  // namespace status
