// What the runner tells about a finished job: its summary line, the fields of
// its journal entry, the monitor slug it reports under and its failure event.
//
// The journal entry, shaped like the entry of a cron mail:
//   MESSAGE                   the kept output (the summary line when there is none)
//   PRIORITY                  6 (info) when the job succeeded, 3 (err) when it failed
//   SUBJECT                   the command line, each word shell-quoted when needed,
//                             whole however long: journald takes large fields
//   SYSLOG_IDENTIFIER         quillpost-run
//   QUILLPOST_VERSION         the runner's version
//   QUILLPOST_MONITOR         the monitor slug
//   QUILLPOST_EXIT_STATUS     the job's exit status, when it exited
//   QUILLPOST_SIGNAL          the signal that ended it ("SIGTERM"), when one did
//   QUILLPOST_ERROR           why it could not be started, when it could not
//   QUILLPOST_DURATION        seconds from start to end, three decimals ("1.004")
//   QUILLPOST_STARTED         the start, RFC 3339 in the local zone
//   QUILLPOST_OUTPUT_BYTES    how many bytes the job wrote
//   QUILLPOST_OUTPUT_DROPPED  how many of them the entry leaves out, when any
//   QUILLPOST_TIMED_OUT       the limit it ran past in seconds ("90.000"), when it did
//   QUILLPOST_RUN_ID          the run's ID (the check-in's; see runIdFor)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "cmd/quillpost-run/job.hpp"
#include "cmd/quillpost-run/lock.hpp"
#include "cmd/quillpost-run/options.hpp"

namespace runner {

// The most bytes of output that the failure event carries.
inline constexpr std::size_t kEventOutputLimit = 16 << 10;
// The most bytes of the command line that the failure event carries, in its
// message and in extra.command each. Sentry refuses an event above 1 MB, and
// a command line can be longer (a job given thousands of file names).
inline constexpr std::size_t kEventCommandLimit = 4 << 10;

// The monitor slug for a job without --monitor: the last path element of the
// command's first word, in lower case, each run of characters other than a-z,
// 0-9, "_" and "-", together with the "-" next to it, made one "-" ("a.-b"
// and "a-.b" both give "a-b"), "-" trimmed from both ends, cut to
// kMaxSlugLength (50) characters; "job" when nothing is left.
// /usr/local/bin/Backup.sh gives "backup-sh".
std::string monitorSlugFor(std::span<const std::string> command);

// Words for a limit the user gave: "90 seconds", "5 minutes", "1 hour",
// "1.5 seconds" (whole hours, minutes or seconds when it is one, else seconds
// with up to three decimals).
std::string durationWords(std::chrono::milliseconds duration);

// The run's ID: `invocationId` (INVOCATION_ID, which systemd gives a
// service's processes) in lower case when it is 32 hexadecimal digits, the
// unit's run and the runner's then being one; else `fresh`.
std::string runIdFor(std::optional<std::string_view> invocationId, std::string fresh);

// The runner's exit status for a run skipped because another run held the
// monitor's lock: EX_TEMPFAIL, neither a job's usual status nor timeout(1)'s
// or a shell's.
inline constexpr int kSkippedStatus = 75;

// The entry of a skipped run: "COMMAND skipped: run RUNID (PID N) of
// monitor SLUG has held its lock since SINCE", "... skipped after waiting
// WAIT for the lock: ..." when it waited, "another run of monitor SLUG holds
// its lock" in place of the run when the lock file names none.
std::string skippedLine(std::span<const std::string> command, std::string_view slug,
                        const LockHolder& holder, std::optional<std::chrono::milliseconds> waited);

// Its fields: SUBJECT, SYSLOG_IDENTIFIER, QUILLPOST_MONITOR, QUILLPOST_RUN_ID
// (the skipped run's own), QUILLPOST_SKIPPED=locked and the holder's
// QUILLPOST_LOCK_HOLDER_RUN_ID, _PID and _SINCE, each when known.
std::map<std::string, std::string> skippedFields(std::span<const std::string> command,
                                                 std::string_view slug, std::string_view runId,
                                                 const LockHolder& holder);

// Whether the run gets a journal entry.
bool wantsEntry(EntryWhen when, const JobOutcome& outcome, std::uint64_t outputBytes);

// "COMMAND succeeded", "COMMAND failed with exit status N", "COMMAND was
// killed by SIGNAME", "COMMAND could not be run: REASON" or "COMMAND timed
// out after LIMIT" with ", killed by SIGKILL after a grace of GRACE" when
// it came to that (COMMAND being base::shellCommandLine, whole; SIGNAME
// base::signalFullName; LIMIT and GRACE durationWords).
std::string summaryLine(std::span<const std::string> command, const JobOutcome& outcome,
                        std::chrono::milliseconds killAfter = {});

// The entry's message: the kept output, followed, for a job that timed out,
// by the line "[quillpost-run: SUMMARY]"; the summary line alone when the job
// printed nothing.
std::string entryMessage(std::string keptOutput, const std::string& summary,
                         const JobOutcome& outcome);

// base::shellCommandLine(command) when it is at most `limit` bytes; otherwise
// at most its first `limit` bytes (not ending inside a UTF-8 character) and
// " [quillpost-run: N bytes of the command line dropped]".
std::string boundedCommandLine(std::span<const std::string> command, std::size_t limit);

// What is known of one run.
struct RunRecord {
  std::span<const std::string> command;
  std::string monitorSlug;
  JobOutcome outcome;
  absl::Time startedAt;
  absl::TimeZone zone;
  std::uint64_t outputBytes = 0;
  std::uint64_t droppedBytes = 0;
  std::string version;
  std::string runId;
  std::chrono::milliseconds killAfter{0};  // the grace, for the summary
};

// The entry's fields besides MESSAGE and PRIORITY (see the top of this file).
std::map<std::string, std::string> entryFields(const RunRecord& run);

// 6 (info) for a run that succeeded, 3 (err) for one that failed.
int entryPriority(const JobOutcome& outcome);

// Seconds as the entry and the event show a duration: three decimals.
std::string durationText(std::chrono::steady_clock::duration duration);

// The failure event: level "error", the summary line as message, the tag
// monitor.slug and exit_status or signal, the monitor context {"slug"}, and
// in extra the command line, the output (`keptOutput` cut to
// kEventOutputLimit), the output's size, the duration and the start; its
// fingerprint groups every failure of one monitor into one issue. The tag
// run_id names the run; a run that timed out has the tag timed_out "true"
// and extra.timed_out_after, the limit in seconds. The command
// line, in the message and in extra, is cut to kEventCommandLimit
// (boundedCommandLine), so that the event stays some tens of KiB at most.
nlohmann::json failureEvent(const RunRecord& run, std::string_view keptOutput);

}  // namespace runner
