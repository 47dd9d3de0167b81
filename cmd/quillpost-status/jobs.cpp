/*
 * Gathers journal records into a table of jobs and judges how each job stands at a given time.
 * JobTable::add hands a record to runOfRecord, which picks a reader by the program that wrote it;
 * a resulting run goes to addRun, and a record that is no run may set or clear the job's missed
 * mark. rows then derives each state from the stored runs without changing the table, and
 * summaryLine counts the states. The last run and last success are chosen by time, but the recent
 * results and the missed mark follow the order of the calls, so records should be added oldest
 * first.
 */
#include "cmd/quillpost-status/jobs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/field_names.hpp"
#include "base/text.hpp"
#include "cmd/quillpost-status/schedule.hpp"

namespace status {
namespace {

namespace field = base::field;

// "1.004" seconds, as the runner writes a duration.
std::optional<absl::Duration> durationOf(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::optional<std::uint64_t> seconds =
      base::parseWholeNumber(text.substr(0, dot), 1u << 30);
  if (!seconds) return std::nullopt;
  absl::Duration duration = absl::Seconds(static_cast<std::int64_t>(*seconds));
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    // "1." is refused, and so are more than nine digits, which would be finer than a nanosecond.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    const std::optional<std::uint64_t> digits = base::parseWholeNumber(fraction, 999'999'999);
    if (!digits) return std::nullopt;
    std::int64_t nanos = static_cast<std::int64_t>(*digits);
    // Scales the digits to nanoseconds by their count, leading zeros included: "004" is 4 with
    // three digits, so six multiplications give 4,000,000 ns.
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
    duration += absl::Nanoseconds(nanos);
  }
  return duration;
}

std::optional<Run> runnerRun(const JournalRecord& record, std::string_view monitor) {
  Run run;
  run.kind = JobKind::kRunner;
  run.name = std::string(monitor);
  run.at = record.time;
  if (const auto duration = record.field(field::kDuration)) {
    run.duration = durationOf(*duration);
    // The record is written when the run ends, so the start is found by going back: a record of
    // 03:00:05 with 5 s gives 03:00:00. Without a readable duration the record's own time stands.
    if (run.duration) run.at = record.time - *run.duration;
  }
  if (const auto status = record.field(field::kExitStatus)) {
    if (const auto code = base::parseWholeNumber(*status, 255))
      run.exitStatus = static_cast<int>(*code);
  }
  if (const auto signal = record.field(field::kSignal)) run.signal = std::string(*signal);
  // The order matters: a skipped or timed out run is named as such whatever its exit status. For
  // these two the presence of the field is enough; its value is not read.
  if (record.field(field::kSkipped)) {
    run.result = RunResult::kSkipped;
  } else if (record.field(field::kTimedOut)) {
    run.result = RunResult::kTimedOut;
  } else {
    run.result = run.exitStatus == 0 ? RunResult::kOk : RunResult::kFailed;
  }
  if (const auto schedule = record.field(field::kSchedule)) run.schedule = std::string(*schedule);
  if (const auto zone = record.field(field::kScheduleTimezone))
    run.scheduleZone = std::string(*zone);
  if (const auto margin = record.field(field::kCheckinMargin)) {
    if (const auto minutes = base::parseWholeNumber(*margin, 1'000'000)) {
      run.marginMinutes = static_cast<int>(*minutes);
    }
  }
  return run;
}

// "Cron <user@host> command": "user: command".
std::optional<Run> cronRun(const JournalRecord& record, std::string_view subject) {
  // "Cron <root@web1> /usr/bin/backup" becomes "root: /usr/bin/backup". The host is left out, so a
  // job keeps its name when the host's changes.
  constexpr std::string_view kPrefix = "Cron <";
  if (!subject.starts_with(kPrefix)) return std::nullopt;
  subject.remove_prefix(kPrefix.size());
  const std::size_t close = subject.find("> ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view address = subject.substr(0, close);
  // Without an "@" find gives npos, and the whole address is taken as the user.
  const std::string_view user = address.substr(0, address.find('@'));
  const std::string_view command = subject.substr(close + 2);
  if (user.empty() || command.empty()) return std::nullopt;
  Run run;
  run.kind = JobKind::kCron;
  run.name = std::string(user) + ": " + std::string(command);
  run.at = record.time;
  const auto priority = record.field("PRIORITY");
  const auto level = priority ? base::parseWholeNumber(*priority, 7) : std::nullopt;
  // Levels 0 to 3 are syslog's errors and worse. A missing or unreadable priority counts as ok.
  run.result = level && *level <= 3 ? RunResult::kFailed : RunResult::kOk;
  return run;
}

std::optional<Run> unitRun(const JournalRecord& record, std::string_view unit,
                           std::string_view report) {
  Run run;
  run.kind = JobKind::kUnit;
  run.name = std::string(unit);
  run.at = record.time;
  // A recovery sets no result, so the default of Run stands.
  if (report == "recovery") return run;
  if (report != "failure") return std::nullopt;
  run.result =
      record.field(field::kUnitResult) == "timeout" ? RunResult::kTimedOut : RunResult::kFailed;
  const auto code = record.field(field::kExitCode);
  const auto status = record.field(field::kUnitExitStatus);
  if (code && status) {
    // The status is a number only for a unit that exited. Otherwise systemd gives a signal's name
    // without its prefix, so "TERM" becomes "SIGTERM".
    if (*code == "exited") {
      if (const auto n = base::parseWholeNumber(*status, 255))
        run.exitStatus = static_cast<int>(*n);
    } else {
      run.signal = "SIG" + std::string(*status);
    }
  }
  return run;
}

// A mail that a rule named the job of: "ok", "warning" or "error".
std::optional<Run> mailRun(const JournalRecord& record, std::string_view job,
                           std::string_view result) {
  Run run;
  run.kind = JobKind::kMail;
  run.name = std::string(job);
  run.at = record.time;
  if (result == "ok") {
    run.result = RunResult::kOk;
  } else if (result == "warning") {
    run.result = RunResult::kWarning;
  } else if (result == "error") {
    run.result = RunResult::kFailed;
  } else {
    // An unknown word gives no run at all, so it cannot pass for a success.
    return std::nullopt;
  }
  return run;
}

// A warning is not a failure here, so a job whose last result is one is not shown as failing.
bool isFailure(RunResult result) {
  return result == RunResult::kFailed || result == RunResult::kTimedOut;
}

}  // namespace

// These are the fields that the functions of this file ask a record for; a newly read field
// belongs in here too.
const std::vector<std::string_view> kFieldsRead = {
    field::kSyslogIdentifier,
    field::kMonitor,
    field::kExitStatus,
    field::kSignal,
    field::kDuration,
    field::kTimedOut,
    field::kSkipped,
    field::kSchedule,
    field::kScheduleTimezone,
    field::kCheckinMargin,
    field::kSubject,
    "PRIORITY",
    field::kUnit,
    field::kReport,
    field::kUnitResult,
    field::kExitCode,
    field::kUnitExitStatus,
    field::kWatch,
    field::kJob,
    field::kJobKind,
    field::kResult,
};

// kindNamed compares with these texts, and add meets them in journal records, so a renamed kind
// would no longer be found in records already written.
std::string_view kindName(JobKind kind) {
  switch (kind) {
    case JobKind::kRunner:
      return "runner";
    case JobKind::kCron:
      return "cron";
    case JobKind::kUnit:
      return "unit";
    case JobKind::kTimer:
      return "timer";
    case JobKind::kMail:
      return "mail";
  }
  return "runner";
}

// Searches through kindName, so that each text is written only once. A new kind must join this
// list to be found by name.
std::optional<JobKind> kindNamed(std::string_view name) {
  for (JobKind kind :
       {JobKind::kRunner, JobKind::kCron, JobKind::kUnit, JobKind::kTimer, JobKind::kMail}) {
    if (kindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view resultName(RunResult result) {
  switch (result) {
    case RunResult::kOk:
      return "ok";
    case RunResult::kFailed:
      return "failed";
    case RunResult::kTimedOut:
      return "timed out";
    case RunResult::kSkipped:
      return "skipped";
    case RunResult::kWarning:
      return "warning";
  }
  return "ok";
}

std::string_view stateName(JobState state) {
  switch (state) {
    case JobState::kOk:
      return "ok";
    case JobState::kFailing:
      return "failing";
    case JobState::kOverdue:
      return "overdue";
    case JobState::kMissed:
      return "missed";
    case JobState::kNeverSeen:
      return "never seen";
    case JobState::kBroken:
      return "broken";
    case JobState::kInactive:
      return "inactive";
  }
  return "ok";
}

// The identifier is tested first, since it settles which fields matter. The tests on the fields
// alone are left for records from other programs.
std::optional<Run> runOfRecord(const JournalRecord& record) {
  const auto identifier = record.field(field::kSyslogIdentifier);
  if (identifier == "quillpost-run") {
    const auto monitor = record.field(field::kMonitor);
    // The monitor is the job's name in the table, so a record without one cannot be placed.
    if (!monitor || monitor->empty()) return std::nullopt;
    return runnerRun(record, *monitor);
  }
  if (identifier == "quillpost-notify") {
    const auto unit = record.field(field::kUnit);
    const auto report = record.field(field::kReport);
    if (!unit || !report || unit->empty()) return std::nullopt;
    return unitRun(record, *unit, *report);
  }
  // The watch's own entries can name a job as well, so they are turned away before the tests below
  // and left to JobTable::add.
  if (identifier == "quillpost-watch") return std::nullopt;
  const auto job = record.field(field::kJob);
  const auto result = record.field(field::kResult);
  // A job named by a rule goes before the subject: once both fields are there, cronRun is not
  // tried, even if the result is unknown.
  if (job && result && !job->empty()) return mailRun(record, *job, *result);
  if (const auto subject = record.field(field::kSubject)) return cronRun(record, *subject);
  return std::nullopt;
}

JobTable::Job* JobTable::jobFor(JobKind kind, const std::string& name) {
  auto key = std::make_pair(kind, name);
  if (const auto found = jobs_.find(key); found != jobs_.end()) return &found->second;
  // The limit is checked after the lookup, so a full table still takes runs of the jobs it knows
  // and refuses only new ones. Callers must be ready for null.
  if (jobs_.size() >= limits_.jobs) return nullptr;
  return &jobs_[std::move(key)];
}

void JobTable::add(const JournalRecord& record) {
  if (const std::optional<Run> run = runOfRecord(record)) {
    addRun(*run);
    return;
  }
  const auto watch = record.field(field::kWatch);
  const auto name = record.field(field::kJob);
  const auto kindText = record.field(field::kJobKind);
  if (!watch || !name || !kindText) return;
  const std::optional<JobKind> kind = kindNamed(*kindText);
  if (!kind) return;
  // This may create a job that has no run yet, which rows then shows as missed. If the table is
  // full, the mark is dropped without counting as a dropped run.
  Job* job = jobFor(*kind, std::string(*name));
  if (job == nullptr) return;
  if (*watch == "missed") job->missedAt = record.time;
  // Clears the mark outright, without comparing times, which is one reason why the order of the
  // records matters.
  if (*watch == "back") job->missedAt.reset();
}

void JobTable::addRun(const Run& run) {
  Job* job = jobFor(run.kind, run.name);
  if (job == nullptr) {
    ++droppedRuns_;
    return;
  }
  ++job->runs;
  job->recent.push_back(run.result);
  // Only the list of results is bounded; `runs` goes on counting past it.
  if (job->recent.size() > limits_.recentRuns) job->recent.pop_front();
  if (run.result == RunResult::kOk && (!job->lastSuccess || run.at > *job->lastSuccess)) {
    job->lastSuccess = run.at;
  }
  // On equal times the run added later wins, while an older run arriving late changes only the
  // count, the recent results and perhaps the last success.
  if (!job->lastRun || run.at >= job->lastRun->at) {
    job->lastRun = run;
    // A run without a schedule keeps the one known before. The three values are replaced together,
    // so that a zone or margin of an older run is never paired with a newer schedule.
    if (!run.schedule.empty()) {
      job->schedule = run.schedule;
      job->scheduleZone = run.scheduleZone;
      job->marginMinutes = run.marginMinutes;
    }
  }
}

std::vector<JobRow> JobTable::rows(absl::Time now, const absl::TimeZone& zone) const {
  std::vector<JobRow> rows;
  rows.reserve(jobs_.size());
  for (const auto& [key, job] : jobs_) {
    JobRow row;
    row.kind = key.first;
    row.name = key.second;
    row.lastRun = job.lastRun;
    row.lastSuccess = job.lastSuccess;
    row.recent.assign(job.recent.begin(), job.recent.end());
    row.runs = job.runs;
    // A run that started after the mark makes it void, even if no "back" entry was seen. For a job
    // without runs the mark stands as it is.
    if (job.lastRun && job.missedAt && *job.missedAt > job.lastRun->at) row.missedAt = job.missedAt;
    if (!job.lastRun) row.missedAt = job.missedAt;
    if (job.lastRun && !job.schedule.empty()) {
      const Run& last = *job.lastRun;
      row.schedule = job.schedule;
      absl::TimeZone scheduleZone = zone;
      if (!job.scheduleZone.empty()) {
        absl::TimeZone named;
        // A zone that does not load leaves the caller's zone in use, so the job still gets an
        // expected time.
        if (absl::LoadTimeZone(job.scheduleZone, &named)) scheduleZone = named;
      }
      row.nextExpected = nextRunAfter(job.schedule, last.at, scheduleZone);
      if (row.nextExpected) {
        const absl::Duration margin =
            job.marginMinutes ? absl::Minutes(*job.marginMinutes) : kDefaultMargin;
        // The last duration is added because a run is recorded only at its end. A daily run
        // started at 03:00 that took 10 minutes, with a margin of 5, is overdue after 03:15 the
        // next day.
        row.overdueAt = *row.nextExpected + margin + last.duration.value_or(absl::ZeroDuration());
      }
    }
    // The last result that says how the job does: a skipped run says nothing.
    std::optional<RunResult> verdict;
    // Goes from the newest result backwards, so after "failed, skipped" the job still counts as
    // failing.
    for (auto r = job.recent.rbegin(); r != job.recent.rend() && !verdict; ++r) {
      if (*r != RunResult::kSkipped) verdict = *r;
    }
    // The first match wins, from the gravest down: a job that stopped running shows as overdue
    // even if its last run failed. One with nothing but skipped runs has no verdict and ends as
    // ok.
    if (row.missedAt) {
      row.state = JobState::kMissed;
    } else if (!job.lastRun) {
      row.state = JobState::kNeverSeen;
    } else if (row.overdueAt && now > *row.overdueAt) {
      row.state = JobState::kOverdue;
    } else if (verdict && isFailure(*verdict)) {
      row.state = JobState::kFailing;
    } else {
      row.state = JobState::kOk;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string summaryLine(const std::vector<JobRow>& rows) {
  // The order here is the order in the line. A state missing from this list would count in the
  // total but not be named.
  constexpr std::array kStates = {JobState::kOk,      JobState::kFailing,   JobState::kOverdue,
                                  JobState::kMissed,  JobState::kNeverSeen, JobState::kBroken,
                                  JobState::kInactive};
  std::string line = std::to_string(rows.size()) + (rows.size() == 1 ? " job" : " jobs");
  const char* separator = ": ";
  for (JobState state : kStates) {
    const auto count =
        std::ranges::count_if(rows, [&](const JobRow& r) { return r.state == state; });
    // States without jobs are left out: two ok and one failing give "3 jobs: 2 ok, 1 failing", and
    // an empty table just "0 jobs".
    if (count == 0) continue;
    line += separator + std::to_string(count) + " " + std::string(stateName(state));
    separator = ", ";
  }
  return line;
}

}  // namespace status
