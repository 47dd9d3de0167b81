// systemd timers as jobs: one row per timer the manager has loaded, named
// after the service it triggers, with its schedule and next elapse from the
// manager (unit_source.hpp), its runs from the manager's own entries on the
// service, and its last run from the service's properties. Pure, as jobs.hpp.
//
//   status::ServiceRuns history;
//   journal.readMatching(since, status::serviceMatches(timers), status::kServiceFieldsRead,
//                        [&](auto& r) { if (auto run = history.add(r)) table.addRun(*run); });
//   std::vector<status::JobRow> rows = table.rows(now, zone);
//   status::addTimerRows(rows, timers, now);
//
// A timer's state is the other jobs' (ok, failing, overdue, missed, never
// seen), or one of its own:
//   broken    the timer did not load (LoadState "not-found", "bad-setting",
//             "error", "masked"): it will never start its service
//   inactive  it loaded but is not active (stopped, or failed): its service
//             will not start until it is started again
// It is overdue when its next elapse passed kDefaultMargin ago and it has
// not triggered since (a service still running from the run before, or a
// manager that could not start it), and failing when its service's last run
// failed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "cmd/quillpost-status/jobs.hpp"
#include "cmd/quillpost-status/journal_source.hpp"
#include "cmd/quillpost-status/unit_source.hpp"

namespace status {

// The manager's entries on a service's run, by MESSAGE_ID, as systemd 252
// writes them (each with UNIT, INVOCATION_ID and _PID=1):
//   "X: Deactivated successfully."                   its run ended well
//   "X: Failed with result 'R'."                     UNIT_RESULT=R: it failed
//   "X: Main process exited, code=C, status=S/NAME"  EXIT_CODE=C, EXIT_STATUS=S
// ("Finished X." and "Failed to start X.", JOB_RESULT done or failed, come
// with them for a oneshot service, but not for one that runs on).
inline constexpr std::string_view kUnitSucceededId = "7ad2d189f7e94e70a38c781354912448";
inline constexpr std::string_view kUnitFailedId = "d9b373ed55a64feb8242e02dbe79a49c";
inline constexpr std::string_view kProcessExitedId = "98e322203f7a4ed290d09fe03c09fe15";

// The fields ServiceRuns reads: pass them to JournalSource::readMatching.
extern const std::vector<std::string_view> kServiceFieldsRead;

// The matches of those entries on the services that `timers` trigger, for
// JournalSource::readMatching; none when there are no timers.
std::vector<std::string> serviceMatches(const std::vector<TimerUnit>& timers);

// The runs the manager's entries tell, taken oldest first: an ok run for
// each "Deactivated successfully", a failed one for each "Failed with
// result" (timed out for "timeout"), with the exit status or signal of the
// "Main process exited" entry of the same invocation before it.
class ServiceRuns {
 public:
  // The run `record` ends, when it ends one.
  std::optional<Run> add(const JournalRecord& record);

 private:
  struct Exit {
    std::string invocation;
    std::string code;
    std::string status;
  };
  std::map<std::string, Exit> exits_;  // by unit: the last exit seen
};

// A span as systemd writes one: "5min", "1h 30min", "1d", "45s", "1s 500ms";
// "0" for none.
std::string timespanText(absl::Duration span);

// The timer's triggers as systemctl shows them, joined by "; ":
// "OnCalendar=*-*-* 03:15:00; OnUnitActiveSec=5min"; "" for none.
std::string timerSchedule(const TimerUnit& timer);

// Adds to `rows` (JobTable::rows, which holds the timer jobs' runs read
// from the entries) a row for each of `timers`, or completes the one there:
// its timer, schedule, next elapse, last run (the service's properties, when
// its main process has exited) and state at `now`. A unit row of the same
// service (quillpost-notify's reports) becomes part of the timer's row: its
// runs count when the manager's entries gave none. The rows stay sorted by
// kind and name.
void addTimerRows(std::vector<JobRow>& rows, const std::vector<TimerUnit>& timers, absl::Time now);

}  // namespace status
