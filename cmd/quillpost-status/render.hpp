// The status view's three forms: the table a person reads, the JSON a
// script reads, and the one-line summary (jobs.hpp's summaryLine).
//
//   JOB             KIND    STATE    LAST RUN          RESULT             TOOK   LAST OK ...
//   nightly-backup  runner  failing  2026-12-18 03:00  failed (status 3)  12.4s  ...
//
// and the columns LAST OK, RECENT (the strip of marks) and NEXT (the next run due).
// Times are the zone's wall-clock time to the minute; "-" stands for
// nothing known. The strip of marks is oldest first: "+" ok, "x" failed,
// "t" timed out, "s" skipped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cmd/quillpost-status/jobs.hpp"

namespace status {

// The longest job name the table shows whole; a longer one is cut, "..." at
// its end. The JSON always has the whole name.
inline constexpr std::size_t kNameWidth = 48;

// The mark of one result in the strip: "+" ok, "x" failed, "t" timed out,
// "s" skipped, "!" warning.
char resultMark(RunResult result);

// "ok", "failed (status 3)", "failed (SIGKILL)", "timed out", "skipped".
std::string resultText(const Run& run);

// A duration as the table shows it: "0.4s", "12.4s", "3m05s", "2h14m".
std::string shortDuration(absl::Duration duration);

// The table, a header line and one line per row, columns padded with
// spaces; with `colour`, each state in an ANSI colour (ok green, failing red,
// overdue and missed yellow, never seen dim). Rows none: "No jobs seen.\n"
std::string tableText(const std::vector<JobRow>& rows, const absl::TimeZone& zone, bool colour);

// The JSON document: {"summary": summaryLine, "jobs": [...]}, each job with
// name, kind, state, runs, last_run (null, or at, result, exit_status,
// signal, duration_seconds, each when known), last_success, recent (result
// names, oldest first), schedule, next_expected, overdue_at, missed_at and
// timer (the timer unit of a timer job), null when unknown; times RFC 3339 in `zone`. Bytes of
// names that are not UTF-8 become U+FFFD. One line, with a line feed.
std::string jsonText(const std::vector<JobRow>& rows, const absl::TimeZone& zone);

}  // namespace status
