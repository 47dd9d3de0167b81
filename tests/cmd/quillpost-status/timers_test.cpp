/*
 * Checks how systemd timers become rows of the status table. timer() builds a healthy unit that
 * each test bends into the state it needs, managerEntry() writes the journal entries that tell of
 * past runs, and rowsOf() sends both through the journal reader, the job table and addTimerRows.
 * The tests then compare state, last run, history marks and order of the rows. The remaining ones
 * check the schedule text and the journal matches made from the timers. All times are offsets from
 * kNow, so no result depends on the real clock.
 */
#include "cmd/quillpost-status/timers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/quillpost-status/render.hpp"
#include "memory_journal.hpp"
#include "memory_units.hpp"

namespace status {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Serves both as the time at which the rows are judged and as the base of the units' and entries'
// times, which keeps margins such as 9 or 11 minutes exact.
const absl::Time kNow = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC

// A loaded, active timer that is not late: its service began an hour before kNow, ran for 12
// seconds, and the next run is 23 hours away. Changing one field is therefore enough to move the
// row into another state.
TimerUnit timer(const std::string& name, std::string result = "success") {
  TimerUnit t;
  t.name = name + ".timer";
  t.service = name + ".service";
  t.state.loadState = "loaded";
  t.state.activeState = "active";
  t.state.unitFileState = "enabled";
  t.calendars = {{"OnCalendar", "*-*-* 02:00:00"}};
  t.nextElapse = kNow + absl::Hours(23);
  t.lastTrigger = kNow - absl::Hours(1);
  t.serviceRun = {.result = std::move(result),
                  .code = 1,
                  .status = 0,
                  .started = kNow - absl::Hours(1),
                  .exited = kNow - absl::Hours(1) + absl::Seconds(12)};
  return t;
}

// The manager's entry on `unit` (systemd's fields) at `time`.
MemoryJournal::Entry managerEntry(absl::Time time, const std::string& unit, std::string_view id,
                                  Fields more = {}, const std::string& pid = "1") {
  // A pid other than 1 makes an entry that names the unit but was not written by the manager. The
  // caller's extra fields go behind these.
  Fields fields = {
      {"_PID", pid}, {"UNIT", unit}, {"MESSAGE_ID", std::string(id)}, {"INVOCATION_ID", "a1"}};
  fields.insert(fields.end(), more.begin(), more.end());
  return {time, std::move(fields)};
}

// The rows of `timers` with the journal's `entries` (quillpost's and the
// manager's), as main makes them.
std::vector<JobRow> rowsOf(const std::vector<TimerUnit>& timers,
                           std::vector<MemoryJournal::Entry> entries) {
  // Two passes over the same journal fill one table: quillpost's own records go straight in, the
  // manager's go through the run history first. Both have to be done before rows() is called, and
  // the timers' rows are added last because they join rows that are already there.
  MemoryJournal journal(std::move(entries));
  MemoryUnits units(timers, {});
  const base::Result<std::vector<TimerUnit>> listed = units.timers();
  EXPECT_TRUE(listed);
  JobTable table({});
  EXPECT_TRUE(journal.readEntries(std::nullopt, kFieldsRead,
                                  [&](const JournalRecord& r) { table.add(r); }));
  ServiceRuns history;
  EXPECT_TRUE(journal.readMatching(std::nullopt, serviceMatches(*listed), kServiceFieldsRead,
                                   [&](const JournalRecord& r) {
                                     // Not every entry completes a run. A process-exited entry
                                     // followed by a unit-failed entry counts as one run, so add()
                                     // hands back a run for at most one of the two.
                                     if (auto run = history.add(r)) table.addRun(*run);
                                   }));
  std::vector<JobRow> rows = table.rows(kNow, absl::UTCTimeZone());
  addTimerRows(rows, *listed, kNow);
  return rows;
}

// One mark for each run in the order the row keeps them, oldest first: a success and then two
// failures read "+xx".
std::string recentText(const JobRow& row) {
  std::string text;
  for (RunResult r : row.recent) text += resultMark(r);
  return text;
}

TEST(TimerRows, StateLastRunAndHistoryOfEachTimer) {
  TimerUnit failed = timer("backup", "exit-code");
  failed.serviceRun.status = 3;
  // The same number means different things depending on the code: with code 1, status 3 is shown
  // as "status 3", while with code 2, status 9 is shown as the signal SIGKILL.
  TimerUnit killed = timer("sync", "signal");
  killed.serviceRun.code = 2;
  killed.serviceRun.status = 9;
  // A unit that did not load has no schedule, no next run and no service run, and its state must
  // come from loadState alone.
  TimerUnit broken = timer("rotate");
  broken.state.loadState = "bad-setting";
  broken.state.activeState = "inactive";
  broken.calendars.clear();
  broken.nextElapse.reset();
  broken.serviceRun = {};
  TimerUnit stopped = timer("scrub");
  stopped.state.activeState = "inactive";
  stopped.nextElapse.reset();
  // These two timers enclose the margin for a late run: 11 minutes past the elapse time is
  // overdue, 9 minutes is still ok.
  TimerUnit late = timer("report");
  late.nextElapse = kNow - absl::Minutes(11);
  TimerUnit soonLate = timer("index");
  soonLate.nextElapse = kNow - absl::Minutes(9);
  // The service says "success" although it has never started. Without a start time this must not
  // count as a run, so the row is expected to have no last run and no marks.
  TimerUnit fresh = timer("new");
  fresh.serviceRun = ServiceRun();
  fresh.serviceRun.result = "success";
  fresh.lastTrigger.reset();
  // With no journal entries the history holds the one run known from the service's state. In the
  // case with the manager's entries, the run an hour ago stands in both the journal and the state
  // but gives one mark, so three runs give "+xx". The report from quillpost-notify likewise leaves
  // a single "x".
  const struct {
    const char* name;
    TimerUnit timer;
    std::vector<MemoryJournal::Entry> entries;
    JobState state;
    std::string result;  // resultText of the last run, "-" for none
    std::string recent;
  } kCases[] = {
      {"ok", timer("clean"), {}, JobState::kOk, "ok", "+"},
      {"failed with a status", failed, {}, JobState::kFailing, "failed (status 3)", "x"},
      {"killed", killed, {}, JobState::kFailing, "failed (SIGKILL)", "x"},
      {"did not load", broken, {}, JobState::kBroken, "-", ""},
      {"stopped", stopped, {}, JobState::kInactive, "ok", "+"},
      {"elapsed beyond its margin", late, {}, JobState::kOverdue, "ok", "+"},
      {"elapsed within its margin", soonLate, {}, JobState::kOk, "ok", "+"},
      {"never ran", fresh, {}, JobState::kNeverSeen, "-", ""},
      {"history from the manager's entries",
       failed,
       {managerEntry(kNow - absl::Hours(49), "backup.service", kUnitSucceededId),
        managerEntry(kNow - absl::Hours(25), "backup.service", kProcessExitedId,
                     {{"EXIT_CODE", "exited"}, {"EXIT_STATUS", "3"}}),
        managerEntry(kNow - absl::Hours(25), "backup.service", kUnitFailedId,
                     {{"UNIT_RESULT", "exit-code"}}),
        managerEntry(kNow - absl::Hours(1), "backup.service", kUnitFailedId,
                     {{"UNIT_RESULT", "exit-code"}}),
        // Another process's entry naming the unit is not the manager's.
        managerEntry(kNow - absl::Hours(2), "backup.service", kUnitSucceededId, {}, "77")},
       JobState::kFailing,
       "failed (status 3)",
       "+xx"},
      {"quillpost-notify's reports, when the manager's entries are gone",
       failed,
       {{kNow - absl::Hours(25),
         {{"SYSLOG_IDENTIFIER", "quillpost-notify"},
          {"UNIT", "backup.service"},
          {"QUILLPOST_REPORT", "failure"},
          {"UNIT_RESULT", "exit-code"},
          {"QUILLPOST_VERSION", "1"}}}},
       JobState::kFailing,
       "failed (status 3)",
       "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<JobRow> rows = rowsOf({c.timer}, c.entries);
    ASSERT_EQ(rows.size(), 1u);
    const JobRow& row = rows[0];
    // The row carries the service's name, and the timer's own name is kept beside it.
    EXPECT_EQ((std::pair{row.kind, row.name}), (std::pair{JobKind::kTimer, c.timer.service}));
    EXPECT_EQ(row.timer, c.timer.name);
    // States are compared by name so that a failure prints words instead of enum values.
    EXPECT_EQ(stateName(row.state), stateName(c.state));
    EXPECT_EQ(row.lastRun ? resultText(*row.lastRun) : "-", c.result);
    EXPECT_EQ(recentText(row), c.recent);
    // Also holds when the timer has no next elapse: both sides are then empty.
    EXPECT_EQ(row.nextExpected, c.timer.nextElapse);
  }
}

// The journal entry is written when the service ends, 12 seconds after it began, yet the run's
// time must be the start, an hour before kNow. A run count of 1 shows that the entry and the
// service's state are recognised as the same run.
TEST(TimerRows, LastRunIsTheServicesWithItsDuration) {
  const std::vector<JobRow> rows = rowsOf(
      {timer("clean")},
      {managerEntry(kNow - absl::Hours(1) + absl::Seconds(12), "clean.service", kUnitSucceededId)});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].lastRun);
  EXPECT_EQ(rows[0].lastRun->at, kNow - absl::Hours(1));
  EXPECT_EQ(rows[0].lastRun->duration, absl::Seconds(12));
  EXPECT_EQ(rows[0].lastSuccess, kNow - absl::Hours(1));
  EXPECT_EQ(rows[0].runs, 1u);
  EXPECT_EQ(rows[0].schedule, "OnCalendar=*-*-* 02:00:00");
}

// Kind goes before name: the runner "z" precedes the timers "a" and "b", which were passed in the
// opposite order and come out by name.
TEST(TimerRows, SortedAmongTheOtherJobs) {
  const std::vector<JobRow> rows =
      rowsOf({timer("b"), timer("a")}, {{kNow - absl::Hours(2),
                                         {{"SYSLOG_IDENTIFIER", "quillpost-run"},
                                          {"QUILLPOST_MONITOR", "z"},
                                          {"QUILLPOST_EXIT_STATUS", "0"},
                                          {"QUILLPOST_VERSION", "1"}}}});
  std::vector<std::string> names;
  for (const JobRow& row : rows) names.push_back(std::string(kindName(row.kind)) + " " + row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"runner z", "timer a.service", "timer b.service"}));
}

// A timer whose active state is "failed" is counted as inactive, whereas one whose unit was not
// found is broken. States without jobs are left out of the line.
TEST(TimerRows, TheirStatesInTheSummary) {
  TimerUnit broken = timer("rotate");
  broken.state.loadState = "not-found";
  TimerUnit stopped = timer("scrub");
  stopped.state.activeState = "failed";
  EXPECT_EQ(summaryLine(rowsOf({timer("clean"), broken, stopped}, {})),
            "3 jobs: 1 ok, 1 broken, 1 inactive");
}

// A span is split into units from the largest down, and units of zero are dropped: 90 minutes
// gives "1h 30min", 1500 milliseconds "1s 500ms". A span of zero still needs a text, "0".
TEST(TimerTriggers, AsSystemctlShowsThem) {
  const struct {
    absl::Duration span;
    std::string text;
  } kSpans[] = {
      {absl::Minutes(5), "5min"},
      {absl::Minutes(90), "1h 30min"},
      {absl::Hours(24), "1d"},
      {absl::Seconds(45), "45s"},
      {absl::Milliseconds(1500), "1s 500ms"},
      {absl::ZeroDuration(), "0"},
  };
  for (const auto& c : kSpans) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timespanText(c.span), c.text);
  }
  // Calendars come before spans, joined with "; ". The manager's property names end in USec, the
  // unit file's settings in Sec, and the text uses the latter: OnBootUSec with 15 minutes becomes
  // "OnBootSec=15min".
  TimerUnit both = timer("x");
  both.spans = {{"OnBootUSec", absl::Minutes(15)}, {"OnUnitActiveUSec", absl::Hours(1)}};
  EXPECT_EQ(timerSchedule(both), "OnCalendar=*-*-* 02:00:00; OnBootSec=15min; OnUnitActiveSec=1h");
  EXPECT_EQ(timerSchedule(TimerUnit{}), "");
}

// Without timers there must be no UNIT match, and the other matches would then select entries of
// every unit, so the whole list stays empty. In the journal, matches on the same field are
// alternatives and different fields must all hold: here unit a.service, one of the three message
// ids, and process 1.
TEST(ServiceMatches, NoTimersNoMatches) {
  EXPECT_TRUE(serviceMatches({}).empty());
  EXPECT_EQ(
      serviceMatches({timer("a")}),
      (std::vector<std::string>{"UNIT=a.service", "MESSAGE_ID=7ad2d189f7e94e70a38c781354912448",
                                "MESSAGE_ID=d9b373ed55a64feb8242e02dbe79a49c",
                                "MESSAGE_ID=98e322203f7a4ed290d09fe03c09fe15", "_PID=1"}));
}

}  // namespace
}  // namespace status
