// The jobs the journal tells of, and how each stands: what the status view
// shows and the watch decides on. Everything here is pure: entries in, rows
// out, the clock passed in.
//
//   status::JobTable table({.recentRuns = 10});
//   source.readEntries(since, status::kFieldsRead, [&](auto& r) { table.add(r); });
//   std::vector<status::JobRow> rows = table.rows(now, zone);
//
// A job is one of
//   runner  a quillpost-run monitor (QUILLPOST_MONITOR), each entry a run;
//           skipped (QUILLPOST_SKIPPED), timed out (QUILLPOST_TIMED_OUT),
//           ok (QUILLPOST_EXIT_STATUS=0) or failed; the run began
//           QUILLPOST_DURATION before its entry; its schedule from
//           QUILLPOST_SCHEDULE
//   cron    a crontab line whose output cron mailed (SUBJECT "Cron
//           <user@host> command"), named "user: command"; each mail a run,
//           failed when its entry's PRIORITY is 3 (err) or more urgent, ok
//           otherwise (cron tells no exit status); when it began is not known
//   unit    a systemd unit with quillpost-notify reports (UNIT): a failure
//           report is a failed run (timed out for UNIT_RESULT=timeout), a
//           recovery report an ok one
//   timer   a systemd timer unit, named after the service it triggers: its
//           schedule and state from the manager, its runs from the manager's
//           entries on the service (timers.hpp)
//   mail    a program that speaks only mail (mdadm, smartd, ...), named by
//           the mail rule its mail matched (QUILLPOST_JOB): each mail a run,
//           ok, warning or failed as its QUILLPOST_RESULT says (ok, warning,
//           error); a warning is no failure of the job's state
// and the watch's own entries (QUILLPOST_WATCH) mark a job missed until its
// next run.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "cmd/quillpost-status/journal_source.hpp"

namespace status {

enum class JobKind { kRunner, kCron, kUnit, kTimer, kMail };
enum class RunResult { kOk, kFailed, kTimedOut, kSkipped, kWarning };
// kBroken and kInactive are timers' alone: a timer that did not load
// (LoadState other than "loaded"), and one loaded but not active.
enum class JobState { kOk, kFailing, kOverdue, kMissed, kNeverSeen, kBroken, kInactive };

// "runner", "cron", "unit", "timer", "mail"; "ok", "failed", "timed out",
// "skipped", "warning"; "ok", "failing", "overdue", "missed", "never seen",
// "broken", "inactive".
std::string_view kindName(JobKind kind);
std::string_view resultName(RunResult result);
std::string_view stateName(JobState state);
// The kind named so, when one is.
std::optional<JobKind> kindNamed(std::string_view name);

// The fields the table reads: pass them to JournalSource::readEntries.
extern const std::vector<std::string_view> kFieldsRead;

// One run as its entry tells it.
struct Run {
  JobKind kind = JobKind::kRunner;
  std::string name;
  absl::Time at;  // when it began, else its entry's time
  RunResult result = RunResult::kOk;
  std::optional<int> exitStatus;  // when it exited
  std::string signal;             // "SIGKILL", when one ended it
  std::optional<absl::Duration> duration;
  std::string schedule;              // QUILLPOST_SCHEDULE, runner jobs only
  std::string scheduleZone;          // QUILLPOST_SCHEDULE_TIMEZONE
  std::optional<int> marginMinutes;  // QUILLPOST_CHECKIN_MARGIN
};

// The run an entry stands for; nothing for an entry that is none (a mail
// that is not cron's, the watch's entries, a field that does not parse).
std::optional<Run> runOfRecord(const JournalRecord& record);

// How long after its due time a job with a schedule may run before it is
// overdue, when its runner was given no --checkin-margin; its last run's
// duration is added, since its entry comes at its end.
inline constexpr absl::Duration kDefaultMargin = absl::Minutes(10);

// The most jobs a table keeps: some hundred bytes each, a few MiB at most.
inline constexpr std::size_t kMaxJobs = 10'000;

struct TableLimits {
  std::size_t recentRuns = 10;  // results kept per job, for the strip of marks
  std::size_t jobs = kMaxJobs;  // jobs kept; the runs of further jobs are counted, not kept
};

// One row of the view.
struct JobRow {
  JobKind kind = JobKind::kRunner;
  std::string name;
  JobState state = JobState::kNeverSeen;
  std::optional<Run> lastRun;
  std::optional<absl::Time> lastSuccess;
  std::vector<RunResult> recent;  // oldest first
  std::size_t runs = 0;           // runs seen
  std::string schedule;
  std::optional<absl::Time> nextExpected;  // after the last run, by the schedule
  std::optional<absl::Time> overdueAt;     // nextExpected with its margin
  std::optional<absl::Time> missedAt;      // the watch's entry, since the last run
  std::string timer;                       // the timer unit, for a timer job
};

// The jobs seen, in bounded memory: a map of jobs, each with its last
// `recentRuns` results.
class JobTable {
 public:
  explicit JobTable(TableLimits limits) : limits_(limits) {}

  // Takes one entry (runs and the watch's entries; others are ignored).
  // Entries are expected oldest first; a run older than a job's last run
  // counts in its strip but does not replace its last run.
  void add(const JournalRecord& record);
  void addRun(const Run& run);

  // The rows at `now`, sorted by kind and name; a schedule (the latest a run
  // carried) is read in its own zone when the run named one that exists,
  // else in `zone`, and the next run is the first it names after the last
  // run's start.
  std::vector<JobRow> rows(absl::Time now, const absl::TimeZone& zone) const;

  // Runs of jobs beyond limits.jobs, not shown.
  std::size_t droppedRuns() const { return droppedRuns_; }

 private:
  struct Job {
    std::optional<Run> lastRun;
    std::optional<absl::Time> lastSuccess;
    std::deque<RunResult> recent;
    std::size_t runs = 0;
    std::optional<absl::Time> missedAt;
    // The schedule of the latest run that carried one: a skipped run's entry
    // carries none.
    std::string schedule;
    std::string scheduleZone;
    std::optional<int> marginMinutes;
  };
  Job* jobFor(JobKind kind, const std::string& name);

  TableLimits limits_;
  std::map<std::pair<JobKind, std::string>, Job> jobs_;
  std::size_t droppedRuns_ = 0;
};

// "3 jobs: 2 ok, 1 failing": the count of each state that has any, in the
// order of JobState; "0 jobs" when there are none.
std::string summaryLine(const std::vector<JobRow>& rows);

}  // namespace status
