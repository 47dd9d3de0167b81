// The report of a unit's failure or recovery: its subject, its body's parts and
// its journal fields. A report is written here, whole, never parsed from a
// mail, so nothing the unit logged can become a header field: log lines are
// only ever body text.
//
//   [db1] backup.service failed: exit-code, status 3
//
//   journalctl _SYSTEMD_INVOCATION_ID=... (the failed run's own lines)
//   systemctl status --full --no-pager --lines=0 backup.service
//   restarts and timestamps
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace notify {

// How a unit's run ended, as systemd tells it ($MONITOR_SERVICE_RESULT,
// $MONITOR_EXIT_CODE, $MONITOR_EXIT_STATUS, or `systemctl show`). Empty when
// not known.
struct UnitOutcome {
  std::string result;      // "exit-code", "signal", "timeout", "start-limit-hit", ...
  std::string exitCode;    // "exited", "killed" or "dumped"
  std::string exitStatus;  // a number for "exited", a signal's name ("TERM") otherwise
  std::string invocationId;
};

// True when `name` can be a unit's name: 1 to 255 characters of letters,
// digits and ":-_.\@", a type suffix after the last dot, no leading dot.
bool isUnitName(std::string_view name);

// True when `id` can be an invocation ID: 32 lower-case hexadecimal digits.
bool isInvocationId(std::string_view id);

// The result and exit status as the subject shows them: "exit-code, status 3",
// "signal, signal TERM", "core-dump, signal SEGV (core dumped)", just the
// result when no process status is known, "result unknown" when nothing is.
std::string outcomeText(const UnitOutcome& outcome);

// "[HOST] UNIT failed: OUTCOME", with " (N more failures since the last
// report)" when `folded` is above 0 ("1 more failure"). Control characters of
// any part become spaces, so the subject is one line.
std::string failureSubject(std::string_view host, std::string_view unit, const UnitOutcome& outcome,
                           int folded);

// "[HOST] UNIT recovered".
std::string recoverySubject(std::string_view host, std::string_view unit);

// The line that opens the body of a report that tells `folded` failures
// without a report of their own, since the report at `previous`:
// "3 more failures of backup.service since the report of 2026-12-15
// 10:00:00 UTC were folded into this one." Empty when `folded` is 0.
std::string foldedNote(std::string_view unit, int folded, const std::optional<absl::Time>& previous,
                       const absl::TimeZone& zone);

// The last lines of a log, bounded in lines and bytes: when a line is added
// beyond either bound the oldest lines go first; a line longer than the byte
// bound is cut to it. Tells how many lines it dropped.
class LogTail {
 public:
  LogTail(std::size_t maxLines, std::size_t maxBytes);

  void add(std::string_view line);
  std::size_t dropped() const { return dropped_; }
  // True before the first line.
  bool empty() const { return lines_.empty() && dropped_ == 0; }
  // "[N earlier lines of this run left out]\n" when lines were dropped, then
  // the lines kept, each with its line feed.
  std::string text() const;

 private:
  std::size_t maxLines_;
  std::size_t maxBytes_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

// A unit's properties, from `systemctl show`: "Name=value" lines.
using UnitProperties = std::map<std::string, std::string, std::less<>>;

// The properties of `systemctl show` output lines (a line without "=" is left out).
void addPropertyLine(UnitProperties& properties, std::string_view line);

// `outcome` with what it lacks taken from `properties` (Result, ExecMainCode
// and ExecMainStatus as numbers, InvocationID).
UnitOutcome completedOutcome(UnitOutcome outcome, const UnitProperties& properties);

// The restart count and the timestamps that `properties` hold, one
// "Label: value" line each, those without a value left out:
//   Automatic restarts: 3
//   Main process started: Tue 2026-12-15 10:00:00 UTC
//   Main process exited: Tue 2026-12-15 10:00:01 UTC
//   State changed: Tue 2026-12-15 10:00:01 UTC
std::string restartsAndTimes(const UnitProperties& properties);

// The journal priority of a report: err (3) for a failure, so that
// `journalctl -p err` lists failed units beside the job runner's failed runs;
// notice (5) for a recovery.
int reportPriority(bool recovery);

// The journal fields a report carries besides a mail's: UNIT, UNIT_RESULT,
// EXIT_CODE, EXIT_STATUS, INVOCATION_ID and the same ID, in lower case, as
// QUILLPOST_RUN_ID (each only when known),
// QUILLPOST_REPORT ("failure" or "recovery"), for a failure FOLDED_FAILURES,
// and SYSLOG_IDENTIFIER=quillpost-notify.
std::map<std::string, std::string> reportFields(std::string_view unit, const UnitOutcome& outcome,
                                                bool recovery, int folded);

}  // namespace notify
