// The names of the journal fields quillpost's programs write: one vocabulary,
// so that an entry of the mail path, the job runner and the unit reporter
// can be matched by the same `journalctl FIELD=value` query.
//
//   fields[std::string(base::field::kSubject)] = subject;
#pragma once

#include <string_view>

namespace base::field {

// Every entry.
inline constexpr std::string_view kVersion = "QUILLPOST_VERSION";
// The start-up failures a program went on without ("; " between them).
inline constexpr std::string_view kStartupError = "QUILLPOST_STARTUP_ERROR";
// The program that wrote the entry, as journalctl shows it before the PID.
inline constexpr std::string_view kSyslogIdentifier = "SYSLOG_IDENTIFIER";

// A mail's fields, and the same names on the entries that stand for one.
inline constexpr std::string_view kFrom = "FROM";
inline constexpr std::string_view kTo = "TO";
inline constexpr std::string_view kSubject = "SUBJECT";
inline constexpr std::string_view kDate = "DATE";
inline constexpr std::string_view kDestination = "DESTINATION";

// The sendmail front end.
inline constexpr std::string_view kFrontEnd = "QUILLPOST_FRONT_END";
inline constexpr std::string_view kHeader = "HEADER";
// What the front end undid of the body: "quoted-printable", "base64", the
// charset converted from, or both ("quoted-printable, iso-8859-1").
inline constexpr std::string_view kBodyDecoded = "QUILLPOST_BODY_DECODED";

// A mail that a rule (config/rules.hpp) tells the job and result of:
// QUILLPOST_JOB (below) names the job, QUILLPOST_RESULT says "ok", "warning"
// or "error", QUILLPOST_RULE names the rule; QUILLPOST_MONITOR and
// QUILLPOST_RUN_ID name the check-in when the rule sends one.
inline constexpr std::string_view kResult = "QUILLPOST_RESULT";
inline constexpr std::string_view kRule = "QUILLPOST_RULE";

// The job runner.
inline constexpr std::string_view kMonitor = "QUILLPOST_MONITOR";
inline constexpr std::string_view kExitStatus = "QUILLPOST_EXIT_STATUS";
inline constexpr std::string_view kSignal = "QUILLPOST_SIGNAL";
inline constexpr std::string_view kError = "QUILLPOST_ERROR";
inline constexpr std::string_view kDuration = "QUILLPOST_DURATION";
inline constexpr std::string_view kStarted = "QUILLPOST_STARTED";
inline constexpr std::string_view kOutputBytes = "QUILLPOST_OUTPUT_BYTES";
inline constexpr std::string_view kOutputDropped = "QUILLPOST_OUTPUT_DROPPED";
// The limit a job ran past, in seconds ("90.000"), when it timed out.
inline constexpr std::string_view kTimedOut = "QUILLPOST_TIMED_OUT";
// A run skipped because another run held its monitor's lock ("locked"), and
// that run's ID, PID and start.
inline constexpr std::string_view kSkipped = "QUILLPOST_SKIPPED";
inline constexpr std::string_view kLockHolderRunId = "QUILLPOST_LOCK_HOLDER_RUN_ID";
inline constexpr std::string_view kLockHolderPid = "QUILLPOST_LOCK_HOLDER_PID";
inline constexpr std::string_view kLockHolderSince = "QUILLPOST_LOCK_HOLDER_SINCE";
// The monitor's schedule, when the run has one: five crontab fields ("0 3 *
// * *") or "every N UNIT" ("every 2 hours"); the crontab's time zone and how
// late a run may start, in minutes, when given. quillpost-status reads them
// to know when the next run is due.
inline constexpr std::string_view kSchedule = "QUILLPOST_SCHEDULE";
inline constexpr std::string_view kScheduleTimezone = "QUILLPOST_SCHEDULE_TIMEZONE";
inline constexpr std::string_view kCheckinMargin = "QUILLPOST_CHECKIN_MARGIN";

// One run's ID, on the runner's entry and on the unit reporter's: the check-in
// ID, which is the unit's invocation ID when the run is a systemd service's,
// so that `journalctl QUILLPOST_RUN_ID=ID + _SYSTEMD_INVOCATION_ID=ID` shows
// the whole run.
inline constexpr std::string_view kRunId = "QUILLPOST_RUN_ID";

// The unit reporter.
inline constexpr std::string_view kUnit = "UNIT";
inline constexpr std::string_view kUnitResult = "UNIT_RESULT";
inline constexpr std::string_view kExitCode = "EXIT_CODE";
inline constexpr std::string_view kUnitExitStatus = "EXIT_STATUS";
inline constexpr std::string_view kInvocationId = "INVOCATION_ID";
inline constexpr std::string_view kReport = "QUILLPOST_REPORT";
inline constexpr std::string_view kFoldedFailures = "FOLDED_FAILURES";

// The forwarder's lines about its spool and the service: the service's
// endpoint (scheme, host, port and project; never a key), the event or
// check-in concerned, and the spool's depth.
inline constexpr std::string_view kForwarderEndpoint = "QUILLPOST_FORWARDER_ENDPOINT";
inline constexpr std::string_view kForwarderItem = "QUILLPOST_FORWARDER_ITEM";
inline constexpr std::string_view kForwarderDepth = "QUILLPOST_FORWARDER_DEPTH";
// The job watch (quillpost-status --watch): "missed" for a job whose run is
// overdue beyond its margin, "back" when it runs again; the job as the status
// view names it, its kind ("runner", "cron", "unit"), the run expected
// (RFC 3339) and, on "back", the run that came. QUILLPOST_JOB is also the
// job of a mail that a rule matched.
inline constexpr std::string_view kWatch = "QUILLPOST_WATCH";
inline constexpr std::string_view kJob = "QUILLPOST_JOB";
inline constexpr std::string_view kJobKind = "QUILLPOST_JOB_KIND";
inline constexpr std::string_view kExpected = "QUILLPOST_EXPECTED";
inline constexpr std::string_view kLastRun = "QUILLPOST_LAST_RUN";
// The watch's checks of the machine: "problem" or "resolved" in
// QUILLPOST_WATCH; the problem's kind ("cron-stopped", "timer-broken",
// "timer-inactive", "spool-stale"), its subject (a unit, or the spool's
// directory) and since when it is seen (RFC 3339); a unit's states, and the
// spool's oldest envelope (RFC 3339) and the bound it passed (seconds).
inline constexpr std::string_view kProblem = "QUILLPOST_PROBLEM";
inline constexpr std::string_view kProblemSubject = "QUILLPOST_PROBLEM_SUBJECT";
inline constexpr std::string_view kSince = "QUILLPOST_SINCE";
inline constexpr std::string_view kLoadState = "QUILLPOST_LOAD_STATE";
inline constexpr std::string_view kActiveState = "QUILLPOST_ACTIVE_STATE";
inline constexpr std::string_view kSpoolOldest = "QUILLPOST_SPOOL_OLDEST";
inline constexpr std::string_view kSpoolBound = "QUILLPOST_SPOOL_BOUND";

}  // namespace base::field
