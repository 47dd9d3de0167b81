// The job watch (quillpost-status --watch), a dead-man's switch that needs
// no network: each job with a schedule whose run is overdue beyond its
// margin gets one "missed" entry, and one "back" entry when it runs again.
// The misses reported are kept in a small state file, one line each:
//
//   KIND <tab> EXPECTED (Unix seconds) <tab> NAME
//
// so that no miss is reported twice, whatever the timer's period. Everything
// here is pure; main reads and writes the file under its lock
// (base::FileSystem::updateLocked) and sends the entries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "cmd/quillpost-status/jobs.hpp"

namespace status {

// Whether `text` can stand in a line of the state file: not empty, no line
// feed or tab.
bool keepable(std::string_view text);

// `time` as the watch's messages show it: "2026-12-18 03:00:00 +01:00".
std::string wallClock(absl::Time time, const absl::TimeZone& zone);

// The misses reported, by job, with the run each expected.
using WatchState = std::map<std::pair<JobKind, std::string>, absl::Time>;

// The state file's text read; lines that do not parse are left out.
WatchState readWatchState(std::string_view text);
// The state as the file's text, one line per miss, sorted.
std::string watchStateText(const WatchState& state);

// One entry the watch writes.
struct Notice {
  enum class Kind { kMissed, kBack };
  Kind kind = Kind::kMissed;
  JobKind jobKind = JobKind::kRunner;
  std::string job;
  std::string schedule;
  absl::Time expected;  // the run that was due
  std::optional<absl::Time> lastRun;
};

// What the watch has to say at `now` given `state`: "missed" for each row
// overdue (now past its overdueAt) and not in `state`; "back" for each job
// in `state` whose row is no longer overdue (it ran since). A job in
// `state` without a row (outside --since) is left as it is. A name holding a
// line feed or tab cannot be kept in the file and gets no notice.
std::vector<Notice> noticesDue(const std::vector<JobRow>& rows, const WatchState& state,
                               absl::Time now);

// `state` after `notice` was written: a miss added, or taken away.
void recordNotice(WatchState& state, const Notice& notice);

// The notice's entry: its MESSAGE, PRIORITY (3 for a miss, 5 for a return)
// and fields (SYSLOG_IDENTIFIER quillpost-watch, QUILLPOST_WATCH, QUILLPOST_JOB,
// QUILLPOST_JOB_KIND, QUILLPOST_SCHEDULE, QUILLPOST_EXPECTED, and on a
// return QUILLPOST_LAST_RUN; times RFC 3339 in `zone`).
//   "nightly-backup (runner) missed its run due at 2026-12-18 03:00:00 +01:00
//    (schedule 0 3 * * *)"
//   "nightly-backup (runner) ran again at 2026-12-18 09:12:04 +01:00, after
//    missing its run due at 2026-12-18 03:00:00 +01:00"
struct NoticeEntry {
  std::string message;
  int priority = 3;
  std::map<std::string, std::string> fields;
};
NoticeEntry noticeEntry(const Notice& notice, const absl::TimeZone& zone);

}  // namespace status
