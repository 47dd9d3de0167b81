// The watch's checks of the machine (quillpost-status --watch), beside the
// missed jobs of watch.hpp: each problem gets one entry (PRIORITY=3) when it
// is first seen and one "resolved" entry (PRIORITY=5) when it is gone, never
// one a pass. The problems:
//   cron-stopped    cron.service is not active while crontab feeds jobs
//                   (cron jobs in the journal, or crontab files)
//   timer-broken    a timer did not load (LoadState not "loaded")
//   timer-inactive  an enabled timer is not active (stopped, or failed),
//                   unless its conditions kept it from starting
//   spool-stale     the forwarder's spool holds an envelope older than the
//                   watch's bound: the forwarder is not sending
// The problems told are kept in the watch's state file beside the misses,
// one line each, which watch.hpp's reader leaves aside:
//
//   problem <tab> SINCE (Unix seconds) <tab> KIND <tab> SUBJECT
//
// Everything here is pure; main gathers the facts and sends the entries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/file_system.hpp"
#include "cmd/quillpost-status/unit_source.hpp"
#include "cmd/quillpost-status/watch.hpp"

namespace status {

// What the checks look at, as main found it. A check whose facts could not
// be read (no manager, a spool that does not read) neither begins nor ends a
// problem.
struct MachineFacts {
  std::optional<UnitState> cron;  // cron.service, when a manager answered
  bool crontabJobs = false;       // jobs fed by crontab are known
  bool timersKnown = false;       // the manager listed its timers
  std::vector<TimerUnit> timers;
  std::string spoolDirectory;             // the forwarder's spool
  bool spoolKnown = false;                // it was read (or is not there)
  std::optional<absl::Time> spoolOldest;  // its oldest envelope's arrival
  absl::Duration spoolBound = absl::Hours(1);
};

// One problem: its kind (above), its subject (the unit, or the spool's
// directory), the message and fields of its entry.
struct Problem {
  std::string kind;
  std::string subject;
  std::string message;
  std::map<std::string, std::string> fields;
};

// When the oldest envelope in the forwarder's spool `directory` arrived, as
// the forwarder's status file there says after each of its passes (its line
// "spool depth=N bytes=B oldest-received=TIME|-"). Nothing for a spool that
// is not there, a forwarder that never ran or one whose spool is empty.
// Fails with "open PATH: REASON" (a spool only its forwarder and root may
// read) or "read PATH: LINE" for a line it cannot read.
[[nodiscard]] base::Result<std::optional<absl::Time>> oldestInSpool(const base::FileSystem& files,
                                                                    const std::string& directory);

// Whether a user's crontab is in `directory` (/var/spool/cron/crontabs, which
// only root may list: false otherwise).
bool hasUserCrontabs(const base::FileSystem& files, const std::string& directory);

// The problems `facts` show at `now`, in the order above.
std::vector<Problem> machineProblems(const MachineFacts& facts, absl::Time now);

// The problems told, by (kind, subject), with when each was first seen.
using ProblemState = std::map<std::pair<std::string, std::string>, absl::Time>;

// The problem lines of the state file's text; other lines are left out.
ProblemState readProblemState(std::string_view text);
// The state as the file's lines, sorted.
std::string problemStateText(const ProblemState& state);

// One entry of the checks: a problem begun, or one resolved.
struct ProblemNotice {
  bool resolved = false;
  Problem problem;   // kind and subject alone when resolved
  absl::Time since;  // when it was first seen
};

// What the watch has to say at `now`: a notice for each problem `facts`
// show (machineProblems) not in `state`, and a "resolved" one for each in
// `state` no longer among them whose check could be made. A subject holding
// a line feed or a tab gets no notice.
std::vector<ProblemNotice> problemNoticesDue(const MachineFacts& facts, const ProblemState& state,
                                             absl::Time now);

// `state` after `notice` was written.
void recordProblemNotice(ProblemState& state, const ProblemNotice& notice);

// The notice's entry (SYSLOG_IDENTIFIER quillpost-watch, QUILLPOST_WATCH
// "problem" or "resolved", QUILLPOST_PROBLEM the kind,
// QUILLPOST_PROBLEM_SUBJECT, QUILLPOST_SINCE; on a "problem" entry its own
// fields too: QUILLPOST_LOAD_STATE and QUILLPOST_ACTIVE_STATE for a unit,
// QUILLPOST_SPOOL_OLDEST and QUILLPOST_SPOOL_BOUND for the spool):
//   "cron.service is inactive, while crontab feeds jobs"
//   "resolved: cron-stopped (cron.service), seen since 2026-12-18 03:00:00 +00:00"
NoticeEntry problemEntry(const ProblemNotice& notice, const absl::TimeZone& zone);

}  // namespace status
