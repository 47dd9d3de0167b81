/*
 * Checks how journal entries become runs, and how runs become the job rows and the summary line.
 * The tests build entries in memory. Some hand one record to runOfRecord; the table tests replay a
 * list through MemoryJournal into a JobTable and then ask for rows at a chosen time. Time is a
 * parameter throughout, so no result depends on the clock. Entries must be listed oldest first,
 * because the journal replays them as given and the expected histories read in that order.
 */
#include "cmd/quillpost-status/jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "memory_journal.hpp"

namespace status {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Falls exactly on an occurrence of the schedule "0 3 * * *" used below, so kT0 plus whole days is
// the next due time in UTC.
const absl::Time kT0 = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC

MemoryJournal::Entry entry(absl::Time time, Fields fields) {
  // readEntries passes on only entries that carry the version field, so an entry built without it
  // would never reach the table.
  fields.emplace_back("QUILLPOST_VERSION", "1.0");
  return {time, std::move(fields)};
}

// The time is that of the entry, written when the run ended. A run with a duration therefore
// started earlier: an entry at kT0 + 1 s with a duration of 1.000 began at kT0.
MemoryJournal::Entry runnerEntry(absl::Time end, const std::string& monitor, Fields more) {
  Fields fields = {{"SYSLOG_IDENTIFIER", "quillpost-run"}, {"QUILLPOST_MONITOR", monitor}};
  fields.insert(fields.end(), more.begin(), more.end());
  return entry(end, fields);
}

// Replays the entries through the same readEntries interface and field list that a real source is
// given, so a field left out of kFieldsRead would be missing here too. Rows are worked out for
// `now` in UTC; a schedule with a time zone of its own is the exception.
std::vector<JobRow> rowsOf(std::vector<MemoryJournal::Entry> entries, absl::Time now,
                           std::optional<absl::Time> since = std::nullopt,
                           TableLimits limits = {}) {
  MemoryJournal journal(std::move(entries));
  JobTable table(limits);
  // EXPECT and not ASSERT, since an ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(
      journal.readEntries(since, kFieldsRead, [&](const JournalRecord& r) { table.add(r); }));
  return table.rows(now, absl::UTCTimeZone());
}

// Flattens the recent results, oldest first, into one string such as "ok;failed;". A job with no
// runs gives an empty string, which the case of a miss without a run relies on.
std::string marks(const JobRow& row) {
  std::string text;
  for (RunResult r : row.recent) text += std::string(resultName(r)) + ";";
  return text;
}

// Each case is one entry and the run it should yield. A job named by QUILLPOST_JOB wins over a
// subject that looks like cron's: "Cron <root@db1> mdadm --monitor" with QUILLPOST_JOB=mdadm is
// the mail job "mdadm", not a cron job of root. Without that field, "Cron <alice@db1>
// /usr/local/bin/sync --all" becomes "alice: /usr/local/bin/sync --all", which drops the host but
// keeps the user.
TEST(RunOfRecord, ReadsEachKindOfEntry) {
  const struct {
    const char* name;
    Fields fields;
    // When this is none, the fields below are placeholders that the loop never compares.
    std::optional<JobKind> kind;  // none: not a run
    std::string job;
    // For cron mail the result comes from the priority: 6 gives ok and 3 gives failed. For a
    // runner, QUILLPOST_TIMED_OUT outranks the signal that ended it, so SIGTERM with a timeout is
    // timed out and not failed.
    RunResult result;
    // None where the process did not exit by itself or the entry does not tell, so that a missing
    // status is not mistaken for 0.
    std::optional<int> exitStatus;
    // Held with its SIG prefix whatever the source: the runner writes "SIGKILL" in full, while a
    // unit's EXIT_STATUS of "TERM" has to come out as "SIGTERM".
    std::string signal;
  } kCases[] = {
      {"runner ok",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_EXIT_STATUS", "0"}},
       JobKind::kRunner,
       "backup",
       RunResult::kOk,
       0,
       ""},
      {"runner failed",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_EXIT_STATUS", "3"}},
       JobKind::kRunner,
       "backup",
       RunResult::kFailed,
       3,
       ""},
      {"runner killed",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_SIGNAL", "SIGKILL"}},
       JobKind::kRunner,
       "backup",
       RunResult::kFailed,
       std::nullopt,
       "SIGKILL"},
      {"runner timed out",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_SIGNAL", "SIGTERM"},
        {"QUILLPOST_TIMED_OUT", "90.000"}},
       JobKind::kRunner,
       "backup",
       RunResult::kTimedOut,
       std::nullopt,
       "SIGTERM"},
      {"runner skipped",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_SKIPPED", "locked"}},
       JobKind::kRunner,
       "backup",
       RunResult::kSkipped,
       std::nullopt,
       ""},
      {"runner could not start",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"},
        {"QUILLPOST_MONITOR", "backup"},
        {"QUILLPOST_ERROR", "no such file or directory"}},
       JobKind::kRunner,
       "backup",
       RunResult::kFailed,
       std::nullopt,
       ""},
      {"cron mail",
       {{"SUBJECT", "Cron <alice@db1> /usr/local/bin/sync --all"}, {"PRIORITY", "6"}},
       JobKind::kCron,
       "alice: /usr/local/bin/sync --all",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"cron mail of an error",
       {{"SUBJECT", "Cron <root@db1> backup"}, {"PRIORITY", "3"}},
       JobKind::kCron,
       "root: backup",
       RunResult::kFailed,
       std::nullopt,
       ""},
      {"unit failure",
       {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
        {"UNIT", "backup.service"},
        {"QUILLPOST_REPORT", "failure"},
        {"UNIT_RESULT", "exit-code"},
        {"EXIT_CODE", "exited"},
        {"EXIT_STATUS", "2"}},
       JobKind::kUnit,
       "backup.service",
       RunResult::kFailed,
       2,
       ""},
      {"unit killed",
       {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
        {"UNIT", "backup.service"},
        {"QUILLPOST_REPORT", "failure"},
        {"UNIT_RESULT", "signal"},
        {"EXIT_CODE", "killed"},
        {"EXIT_STATUS", "TERM"}},
       JobKind::kUnit,
       "backup.service",
       RunResult::kFailed,
       std::nullopt,
       "SIGTERM"},
      {"unit timed out",
       {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
        {"UNIT", "backup.service"},
        {"QUILLPOST_REPORT", "failure"},
        {"UNIT_RESULT", "timeout"}},
       JobKind::kUnit,
       "backup.service",
       RunResult::kTimedOut,
       std::nullopt,
       ""},
      {"unit recovery",
       {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
        {"UNIT", "backup.service"},
        {"QUILLPOST_REPORT", "recovery"}},
       JobKind::kUnit,
       "backup.service",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"a mail a rule named the job of",
       {{"SUBJECT", "TestMessage event on /dev/md0:db1"},
        {"QUILLPOST_JOB", "mdadm"},
        {"QUILLPOST_RESULT", "ok"}},
       JobKind::kMail,
       "mdadm",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"a mail's warning",
       {{"QUILLPOST_JOB", "apticron"}, {"QUILLPOST_RESULT", "warning"}, {"PRIORITY", "4"}},
       JobKind::kMail,
       "apticron",
       RunResult::kWarning,
       std::nullopt,
       ""},
      {"a mail's error, its subject like cron's",
       {{"SUBJECT", "Cron <root@db1> mdadm --monitor"},
        {"QUILLPOST_JOB", "mdadm"},
        {"QUILLPOST_RESULT", "error"}},
       JobKind::kMail,
       "mdadm",
       RunResult::kFailed,
       std::nullopt,
       ""},
      {"a mail's result not known",
       {{"QUILLPOST_JOB", "mdadm"}, {"QUILLPOST_RESULT", "failed"}},
       std::nullopt,
       "",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"another mail", {{"SUBJECT", "Hello"}}, std::nullopt, "", RunResult::kOk, std::nullopt, ""},
      {"a subject like cron's without a command",
       {{"SUBJECT", "Cron <root@db1>"}},
       std::nullopt,
       "",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"the watch's entry",
       {{"SYSLOG_IDENTIFIER", "quillpost-watch"}, {"SUBJECT", "Cron <root@db1> x"}},
       std::nullopt,
       "",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"a runner entry without its monitor",
       {{"SYSLOG_IDENTIFIER", "quillpost-run"}},
       std::nullopt,
       "",
       RunResult::kOk,
       std::nullopt,
       ""},
      {"an unknown report",
       {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
        {"UNIT", "a.service"},
        {"QUILLPOST_REPORT", "x"}},
       std::nullopt,
       "",
       RunResult::kOk,
       std::nullopt,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JournalRecord record{kT0, {}};
    for (const auto& [name, value] : c.fields) record.fields.emplace_back(name, value);
    // Qualified because the test body is a member of a class derived from testing::Test, whose own
    // member Run would hide the type.
    const std::optional<status::Run> run = runOfRecord(record);
    // Stops the case on a mismatch, so that the dereference of c.kind below is reached only when
    // both sides hold a value.
    ASSERT_EQ(run.has_value(), c.kind.has_value());
    if (!run) continue;
    EXPECT_EQ(run->kind, *c.kind);
    EXPECT_EQ(run->name, c.job);
    // Comparing the names makes a mismatch print as words and not as raw enum values.
    EXPECT_EQ(resultName(run->result), resultName(c.result));
    EXPECT_EQ(run->exitStatus, c.exitStatus);
    EXPECT_EQ(run->signal, c.signal);
  }
}

// The entry is written at the end of the run, but a schedule speaks of starts. With the entry at
// kT0 + 12.4 s and a duration of "12.400", the run has to be dated kT0, or a long job would seem
// to drift from its due time.
TEST(RunOfRecord, DatesARunnerJobFromItsStart) {
  JournalRecord record{kT0 + absl::Milliseconds(12'400), {}};
  record.fields = {{"SYSLOG_IDENTIFIER", "quillpost-run"},
                   {"QUILLPOST_MONITOR", "backup"},
                   {"QUILLPOST_EXIT_STATUS", "0"},
                   {"QUILLPOST_DURATION", "12.400"}};
  const std::optional<status::Run> run = runOfRecord(record);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->at, kT0);
  EXPECT_EQ(run->duration, absl::Milliseconds(12'400));
}

// Each case replays the history of one job and asks for its state at a given moment. The order of
// precedence shows in the cases: missed wins over overdue, and overdue over failing. A skipped run
// counts as a run for the schedule but leaves an earlier failure standing, and a warning does not
// make a job failing.
TEST(JobTable, StatesFromRunsSchedulesAndTheWatch) {
  // A duration of 1 s with entries at kT0 + 1 s puts the start on kT0. It also enters the overdue
  // limit: due at kT0 + 24 h, plus 10 minutes of margin, plus 1 s. The case at 10 minutes is still
  // ok, the one at 10 minutes and 2 s is overdue.
  const Fields ok = {{"QUILLPOST_EXIT_STATUS", "0"}, {"QUILLPOST_DURATION", "1.000"}};
  const Fields failed = {{"QUILLPOST_EXIT_STATUS", "1"}, {"QUILLPOST_DURATION", "1.000"}};
  // Given only to the cases about being late; a job whose entries carry no schedule has no due
  // time to miss.
  const Fields daily = {{"QUILLPOST_SCHEDULE", "0 3 * * *"}};
  // Takes the first list by value, so the shared lists stay as they are and calls can be nested,
  // as in the case with its own margin. That case sets 120 and is still ok 60 minutes after the
  // due time, where the usual 10 minutes would have made it overdue.
  const auto with = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const absl::Duration day = absl::Hours(24);
  const struct {
    const char* name;
    std::vector<MemoryJournal::Entry> entries;
    // Chosen against the due time kT0 + 24 h. After a run at kT0 + 27 h the next due time is kT0 +
    // 48 h, so at kT0 + 28 h the earlier miss no longer counts.
    absl::Time now;
    JobState state;
    // In the form of marks(). The watch's entry adds nothing here, since it reports a miss and is
    // not itself a run.
    std::string recent;
  } kCases[] = {
      {"ok",
       {runnerEntry(kT0 + absl::Seconds(1), "j", ok)},
       kT0 + absl::Hours(1),
       JobState::kOk,
       "ok;"},
      {"failing",
       {runnerEntry(kT0 + absl::Seconds(1), "j", ok),
        runnerEntry(kT0 + day + absl::Seconds(1), "j", failed)},
       kT0 + day + absl::Hours(1),
       JobState::kFailing,
       "ok;failed;"},
      {"a skipped run keeps the failure",
       {runnerEntry(kT0 + absl::Seconds(1), "j", failed),
        runnerEntry(kT0 + absl::Seconds(2), "j", {{"QUILLPOST_SKIPPED", "locked"}})},
       kT0 + absl::Hours(1),
       JobState::kFailing,
       "failed;skipped;"},
      {"due, within the margin",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(ok, daily))},
       kT0 + day + absl::Minutes(10),
       JobState::kOk,
       "ok;"},
      {"overdue past the margin and the run's duration",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(ok, daily))},
       kT0 + day + absl::Minutes(10) + absl::Seconds(2),
       JobState::kOverdue,
       "ok;"},
      {"a skipped run keeps the schedule and counts as a run",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(ok, daily)),
        runnerEntry(kT0 + day, "j", {{"QUILLPOST_SKIPPED", "locked"}})},
       kT0 + day + absl::Hours(1),
       JobState::kOk,
       "ok;skipped;"},
      {"its own margin",
       {runnerEntry(kT0 + absl::Seconds(1), "j",
                    with(with(ok, daily), {{"QUILLPOST_CHECKIN_MARGIN", "120"}}))},
       kT0 + day + absl::Minutes(60),
       JobState::kOk,
       "ok;"},
      {"overdue trumps failing",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(failed, daily))},
       kT0 + 2 * day,
       JobState::kOverdue,
       "failed;"},
      {"missed, by the watch",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(ok, daily)),
        entry(kT0 + day + absl::Hours(1), {{"SYSLOG_IDENTIFIER", "quillpost-watch"},
                                           {"QUILLPOST_WATCH", "missed"},
                                           {"QUILLPOST_JOB", "j"},
                                           {"QUILLPOST_JOB_KIND", "runner"}})},
       kT0 + day + absl::Hours(2),
       JobState::kMissed,
       "ok;"},
      {"back after the miss",
       {runnerEntry(kT0 + absl::Seconds(1), "j", with(ok, daily)),
        entry(kT0 + day + absl::Hours(1), {{"SYSLOG_IDENTIFIER", "quillpost-watch"},
                                           {"QUILLPOST_WATCH", "missed"},
                                           {"QUILLPOST_JOB", "j"},
                                           {"QUILLPOST_JOB_KIND", "runner"}}),
        runnerEntry(kT0 + day + absl::Hours(3), "j", with(ok, daily))},
       kT0 + day + absl::Hours(4),
       JobState::kOk,
       "ok;ok;"},
      {"a mail job's warning is no failure",
       {entry(kT0, {{"QUILLPOST_JOB", "j"}, {"QUILLPOST_RESULT", "error"}}),
        entry(kT0 + absl::Hours(1), {{"QUILLPOST_JOB", "j"}, {"QUILLPOST_RESULT", "warning"}})},
       kT0 + absl::Hours(2),
       JobState::kOk,
       "failed;warning;"},
      {"a mail job's error",
       {entry(kT0, {{"QUILLPOST_JOB", "j"}, {"QUILLPOST_RESULT", "ok"}}),
        entry(kT0 + absl::Hours(1), {{"QUILLPOST_JOB", "j"}, {"QUILLPOST_RESULT", "error"}})},
       kT0 + absl::Hours(2),
       JobState::kFailing,
       "ok;failed;"},
      {"missed, with no run since --since",
       {entry(kT0, {{"SYSLOG_IDENTIFIER", "quillpost-watch"},
                    {"QUILLPOST_WATCH", "missed"},
                    {"QUILLPOST_JOB", "j"},
                    {"QUILLPOST_JOB_KIND", "runner"}})},
       kT0 + absl::Hours(1),
       JobState::kMissed,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<JobRow> rows = rowsOf(c.entries, c.now);
    // Guards rows[0], and also checks that the watch's entry joins the runner's row by kind and
    // name instead of opening a second one. A miss alone must still produce a row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(stateName(rows[0].state), stateName(c.state));
    EXPECT_EQ(marks(rows[0]), c.recent);
  }
}

// The list of recent runs is bounded, while the count of runs, the last run and the last success
// cover all that was read.
TEST(JobTable, KeepsTheLastRunsAndTheLastSuccess) {
  std::vector<MemoryJournal::Entry> entries;
  for (int i = 0; i < 25; ++i) {
    const std::string status = i == 20 ? "0" : std::to_string(i % 2);
    entries.push_back(runnerEntry(kT0 + absl::Hours(i), "j", {{"QUILLPOST_EXIT_STATUS", status}}));
  }
  const std::vector<JobRow> rows =
      rowsOf(entries, kT0 + absl::Hours(30), std::nullopt, {.recentRuns = 4, .jobs = 10});
  ASSERT_EQ(rows.size(), 1u);
  // All 25 runs are counted although only 4 are kept as recent.
  EXPECT_EQ(rows[0].runs, 25u);
  // These are runs 21 to 24, oldest first: the odd ones exit with 1 and the even ones with 0.
  EXPECT_EQ(marks(rows[0]), "failed;ok;failed;ok;");
  // The entries carry no duration, so the run is dated by the entry's own time.
  EXPECT_EQ(rows[0].lastRun->at, kT0 + absl::Hours(24));
  EXPECT_EQ(rows[0].lastSuccess, kT0 + absl::Hours(24));
  EXPECT_EQ(rows[0].state, JobState::kOk);
}

// Five jobs run once each, at hours 0 to 4. Reading from hour 1 leaves out job0, and the limit of
// 2 jobs then admits job1 and job2, the first to be seen.
TEST(JobTable, BoundsTheJobsAndReadsFromSince) {
  std::vector<MemoryJournal::Entry> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(runnerEntry(kT0 + absl::Hours(i), "job" + std::to_string(i),
                                  {{"QUILLPOST_EXIT_STATUS", "0"}}));
  }
  MemoryJournal journal(entries);
  // Built by hand and not through rowsOf, because the table itself is needed afterwards for
  // droppedRuns.
  JobTable table({.recentRuns = 10, .jobs = 2});
  // The bound is inclusive, so the run of job1 at exactly hour 1 is read.
  ASSERT_TRUE(journal.readEntries(kT0 + absl::Hours(1), kFieldsRead,
                                  [&](const JournalRecord& r) { table.add(r); }));
  const std::vector<JobRow> rows = table.rows(kT0 + absl::Hours(6), absl::UTCTimeZone());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "job1");
  EXPECT_EQ(rows[1].name, "job2");
  // The runs of job3 and job4, which came when the table was full. The run of job0 is not among
  // them, since it was never given to the table.
  EXPECT_EQ(table.droppedRuns(), 2u);
}

// The signs of the Etc zones are inverted, so Etc/GMT-1 lies one hour ahead of UTC. rowsOf passes
// UTC, which means the zone named by the entry has to take precedence over the one given to rows.
TEST(JobTable, NextRunInTheScheduleZone) {
  const std::vector<JobRow> rows =
      rowsOf({runnerEntry(kT0, "j",
                          {{"QUILLPOST_EXIT_STATUS", "0"},
                           {"QUILLPOST_SCHEDULE", "0 3 * * *"},
                           {"QUILLPOST_SCHEDULE_TIMEZONE", "Etc/GMT-1"}})},
             kT0);
  ASSERT_EQ(rows.size(), 1u);
  // 03:00 at UTC+1 is 02:00 UTC.
  EXPECT_EQ(rows[0].nextExpected, kT0 + absl::Hours(23));
  EXPECT_EQ(rows[0].schedule, "0 3 * * *");
}

// States appear in a fixed order, not in that of the rows: a failing row placed first still gives
// "2 ok, 1 failing". States without a job are left out, and a single job is written "1 job".
TEST(SummaryLine, CountsEachStateThatHasJobs) {
  const auto row = [](JobState state) {
    JobRow r;
    r.state = state;
    return r;
  };
  const struct {
    std::vector<JobRow> rows;
    const char* line;
  } kCases[] = {
      {{}, "0 jobs"},
      {{row(JobState::kOk)}, "1 job: 1 ok"},
      {{row(JobState::kFailing), row(JobState::kOk), row(JobState::kOk)},
       "3 jobs: 2 ok, 1 failing"},
      {{row(JobState::kNeverSeen), row(JobState::kOverdue), row(JobState::kMissed)},
       "3 jobs: 1 overdue, 1 missed, 1 never seen"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(summaryLine(c.rows), c.line);
  }
}

}  // namespace
}  // namespace status
