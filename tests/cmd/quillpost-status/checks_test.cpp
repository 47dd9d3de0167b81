/*
 * Checks how a status tool finds problems on a machine, decides which to announce, and words them.
 * machineProblems turns a MachineFacts into a list of problems; problemNoticesDue compares the
 * facts with the remembered ProblemState; recordProblemNotice updates that state, which is kept as
 * text between passes; and problemEntry makes the log entry. A separate test covers oldestInSpool,
 * which reads a forwarder's status file. Facts, times and files are built by the tests, so nothing
 * is asked of the real machine.
 */
#include "cmd/quillpost-status/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_text.hpp"
#include "fake_file_system.hpp"

namespace status {
namespace {

const absl::Time kCheckTime = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC

UnitState unitIn(std::string load, std::string active, std::string file = "enabled") {
  UnitState state;
  state.loadState = std::move(load);
  state.activeState = std::move(active);
  state.unitFileState = std::move(file);
  return state;
}

// The service takes the timer's name up to the first dot, so "backup.timer" gives
// "backup.service", the name that a broken timer's message mentions.
TimerUnit timerIn(const std::string& name, std::string load, std::string active,
                  std::string file = "enabled") {
  TimerUnit t;
  t.name = name;
  t.service = name.substr(0, name.find('.')) + ".service";
  t.state = unitIn(std::move(load), std::move(active), std::move(file));
  return t;
}

// An empty cron means that its state could not be learned, which differs from a unit that is
// missing. The two known flags are set here, so a test about checks that could not be made has to
// clear them itself.
MachineFacts factsOf(std::optional<UnitState> cron, bool crontabJobs,
                     std::vector<TimerUnit> timers = {},
                     std::optional<absl::Time> spoolOldest = std::nullopt) {
  MachineFacts facts;
  facts.cron = std::move(cron);
  facts.crontabJobs = crontabJobs;
  facts.timersKnown = true;
  facts.timers = std::move(timers);
  facts.spoolDirectory = "/spool";
  facts.spoolKnown = true;
  facts.spoolOldest = spoolOldest;
  return facts;
}

// Keeps the order of the problems, so the comparisons also fix the order in which they are
// reported.
std::string described(const std::vector<Problem>& problems) {
  std::string text;
  for (const Problem& p : problems) text += p.kind + " " + p.subject + ";";
  return text;
}

TEST(MachineProblems, EachProblemOfTheMachine) {
  const UnitState cronUp = unitIn("loaded", "active");
  const UnitState cronDown = unitIn("loaded", "inactive");
  const UnitState cronMissing = unitIn("not-found", "inactive");
  // An enabled timer that is inactive would count as a problem. The failed condition explains why
  // it is not running, so it must be left out.
  TimerUnit skipped = timerIn("trim.timer", "loaded", "inactive");
  skipped.state.conditionFailed = true;
  // A stopped or missing cron matters only if crontab has jobs, and an unknown state is not
  // reported as a stop. Among the timers, d is disabled, e is active and the skipped one has its
  // failed condition, so four remain. The broken ones, a and f, come before the inactive b and c,
  // although f stands last in the input. The 61 and 59 minutes lie on either side of the spool's
  // bound of 3600 s.
  const struct {
    const char* name;
    MachineFacts facts;
    std::string problems;
  } kCases[] = {
      {"all well", factsOf(cronUp, true), ""},
      {"cron stopped with crontab jobs", factsOf(cronDown, true), "cron-stopped cron.service;"},
      {"cron missing with crontab jobs", factsOf(cronMissing, true), "cron-stopped cron.service;"},
      {"cron stopped with no crontab jobs", factsOf(cronDown, false), ""},
      {"no manager to ask", factsOf(std::nullopt, true), ""},
      {"timers",
       factsOf(cronUp, true,
               {timerIn("a.timer", "bad-setting", "inactive"),
                timerIn("b.timer", "loaded", "inactive"), timerIn("c.timer", "loaded", "failed"),
                timerIn("d.timer", "loaded", "inactive", "disabled"),
                timerIn("e.timer", "loaded", "active"), skipped,
                timerIn("f.timer", "not-found", "inactive")}),
       "timer-broken a.timer;timer-broken f.timer;timer-inactive b.timer;"
       "timer-inactive c.timer;"},
      {"a spool waiting beyond its bound",
       factsOf(cronUp, true, {}, kCheckTime - absl::Minutes(61)), "spool-stale /spool;"},
      {"a spool waiting within its bound",
       factsOf(cronUp, true, {}, kCheckTime - absl::Minutes(59)), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(machineProblems(c.facts, kCheckTime)), c.problems);
  }
}

TEST(ProblemNotices, OneWhenItBeginsAndOneWhenItEnds) {
  const MachineFacts down = factsOf(unitIn("loaded", "inactive"), true);
  const MachineFacts up = factsOf(unitIn("loaded", "active"), true);
  ProblemState state;
  std::vector<std::string> told;
  // Each pass as main makes it: the notices due, each recorded, the state
  // kept as the file's text between passes.
  for (const MachineFacts* facts : {&up, &down, &down, &down, &up, &up}) {
    // The clock moves five minutes for each notice told, not for each pass, so some passes share a
    // time. Whether a notice is due must follow from the facts and the state, not from time having
    // gone by.
    const absl::Time now = kCheckTime + absl::Minutes(5 * static_cast<int>(told.size()));
    for (const ProblemNotice& n : problemNoticesDue(*facts, state, now)) {
      told.push_back((n.resolved ? "resolved " : "problem ") + n.problem.kind);
      // Without this step the second "down" pass would announce the problem again, and the "up"
      // pass would have nothing to resolve.
      recordProblemNotice(state, n);
    }
    // The state goes through its text form as it would between two runs. The added runner line
    // belongs to another reader of the same file and must not turn into a problem.
    state = readProblemState(problemStateText(state) + "runner\t1\tbackup\n");
  }
  // Six passes give just two notices: the repeated "down" and the second "up" stay silent, and the
  // first "up" has nothing remembered to resolve.
  EXPECT_EQ(told, (std::vector<std::string>{"problem cron-stopped", "resolved cron-stopped"}));
  EXPECT_TRUE(state.empty());
}

TEST(ProblemNotices, AProblemWhoseCheckCouldNotBeMadeIsNotResolved) {
  const ProblemState state = {{{"cron-stopped", "cron.service"}, kCheckTime},
                              {{"timer-broken", "a.timer"}, kCheckTime},
                              {{"spool-stale", "/spool"}, kCheckTime}};
  MachineFacts unknown = factsOf(std::nullopt, true);
  unknown.timersKnown = false;
  unknown.spoolKnown = false;
  // None of the three checks could be made, so the absence of a problem proves nothing and the
  // remembered ones must stay open.
  EXPECT_TRUE(problemNoticesDue(unknown, state, kCheckTime).empty());
  // The same state with checks that were made and found nothing: now each of the three is
  // resolved. This shows that the silence above came from the missing knowledge.
  EXPECT_EQ(problemNoticesDue(factsOf(unitIn("loaded", "active"), true), state, kCheckTime).size(),
            3u);
}

TEST(ProblemNotices, StateTextKeepsOnlyItsOwnLines) {
  const ProblemState state = {{{"timer-broken", "a.timer"}, kCheckTime}};
  const std::string text = problemStateText(state);
  EXPECT_EQ(text, "problem\t1797562800\ttimer-broken\ta.timer\n");
  // The last line has the right word and the right number of fields, but "x" is no time. It is
  // passed over without spoiling the good line before it.
  EXPECT_EQ(readProblemState("runner\t1797562800\tbackup\n" + text + "problem\tx\ty\tz\n"), state);
  // The misses' reader leaves the problems' lines aside.
  EXPECT_TRUE(readWatchState(text).empty());
}

TEST(ProblemEntry, FieldsNameWhatIsWrong) {
  MachineFacts facts =
      factsOf(unitIn("loaded", "failed"), true,
              {timerIn("backup.timer", "bad-setting", "inactive")}, kCheckTime - absl::Hours(2));
  facts.spoolDirectory = "/var/lib/quillpost-forwarder";
  const std::vector<Problem> problems = machineProblems(facts, kCheckTime);
  // The cases below index the list, so the test must stop here if the count is wrong. The order is
  // cron, timer, spool.
  ASSERT_EQ(problems.size(), 3u);
  // Only the kind and the subject are filled in, as the state's text keeps no more of a problem
  // than these and its time. A resolved notice therefore has no unit states to report.
  Problem cronProblem;
  cronProblem.kind = "cron-stopped";
  cronProblem.subject = "cron.service";
  const absl::TimeZone zone = absl::UTCTimeZone();
  // A problem gets priority 3 (error) and its end 5 (notice). The extra fields depend on the kind:
  // unit states for cron and timers, the oldest time and the bound for the spool. Received two
  // hours before the check at 03:00, the envelope gives 7200 s in the message and 01:00:00Z in its
  // field.
  const struct {
    ProblemNotice notice;
    std::string message;
    int priority;
    std::map<std::string, std::string> fields;
  } kCases[] = {
      {{.resolved = false, .problem = problems[0], .since = kCheckTime},
       "cron.service is failed, while crontab feeds jobs",
       3,
       {{"QUILLPOST_WATCH", "problem"},
        {"QUILLPOST_PROBLEM", "cron-stopped"},
        {"QUILLPOST_PROBLEM_SUBJECT", "cron.service"},
        {"QUILLPOST_LOAD_STATE", "loaded"},
        {"QUILLPOST_ACTIVE_STATE", "failed"}}},
      {{.resolved = false, .problem = problems[1], .since = kCheckTime},
       "backup.timer failed to load (bad-setting): backup.service will not run",
       3,
       {{"QUILLPOST_WATCH", "problem"},
        {"QUILLPOST_PROBLEM", "timer-broken"},
        {"QUILLPOST_PROBLEM_SUBJECT", "backup.timer"},
        {"QUILLPOST_LOAD_STATE", "bad-setting"},
        {"QUILLPOST_ACTIVE_STATE", "inactive"}}},
      {{.resolved = false, .problem = problems[2], .since = kCheckTime},
       "the forwarder's spool /var/lib/quillpost-forwarder holds an envelope received 7200 s "
       "ago, beyond the bound of 3600 s",
       3,
       {{"QUILLPOST_WATCH", "problem"},
        {"QUILLPOST_PROBLEM", "spool-stale"},
        {"QUILLPOST_PROBLEM_SUBJECT", "/var/lib/quillpost-forwarder"},
        {"QUILLPOST_SPOOL_OLDEST", "2026-12-18T01:00:00Z"},
        {"QUILLPOST_SPOOL_BOUND", "3600"}}},
      {{.resolved = true, .problem = cronProblem, .since = kCheckTime},
       "resolved: cron-stopped (cron.service), seen since 2026-12-18 03:00:00 +00:00",
       5,
       {{"QUILLPOST_WATCH", "resolved"},
        {"QUILLPOST_PROBLEM", "cron-stopped"},
        {"QUILLPOST_PROBLEM_SUBJECT", "cron.service"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    NoticeEntry entry = problemEntry(c.notice, zone);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.priority, c.priority);
    // Looking up a missing field by [] adds it empty, so its absence shows as a mismatch here. The
    // two fields common to all cases are then erased, which leaves each case to list only its own
    // in the exact comparison.
    EXPECT_EQ(entry.fields["SYSLOG_IDENTIFIER"], "quillpost-watch");
    EXPECT_EQ(entry.fields["QUILLPOST_SINCE"], "2026-12-18T03:00:00Z");
    entry.fields.erase("SYSLOG_IDENTIFIER");
    entry.fields.erase("QUILLPOST_SINCE");
    EXPECT_EQ(entry.fields, c.fields);
  }
}

TEST(OldestInSpool, TheForwardersStatusFileSaysIt) {
  const std::string dir = "/var/lib/quillpost-forwarder";
  const std::string status = dir + "/status";
  const std::string endpoint =
      "http://127.0.0.1:9/1 last-success=- last-failure=- unreachable-since=-\n";
  // The error is streamed into a check that evaluates it only on failure, so error() is not called
  // on a result that holds a value. A failed read also returns nullopt, but it has already failed
  // the test by then.
  const auto oldest = [&](const base::FakeFileSystem& files) {
    base::Result<std::optional<absl::Time>> found = oldestInSpool(files, dir);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  };
  base::FakeFileSystem files;
  EXPECT_EQ(oldest(files), std::nullopt);  // no spool
  // A directory without a status file is treated like no spool at all: there is nothing waiting
  // that could be too old.
  files.directories.insert(dir);
  EXPECT_EQ(oldest(files), std::nullopt);  // a forwarder that never ran
  // A "-" says that the spool is empty. That is a valid answer and must not be taken for a time
  // that cannot be read.
  files.files[status] = "spool depth=0 bytes=0 oldest-received=-\n" + endpoint;
  EXPECT_EQ(oldest(files), std::nullopt);
  files.files[status] =
      "spool depth=2 bytes=900 oldest-received=" + base::formatRfc3339(kCheckTime, 0) + "\n" +
      endpoint;
  EXPECT_EQ(oldest(files), kCheckTime);
  // With no spool line the age is unknown, and that counts as nothing to report rather than as an
  // error.
  files.files[status] = endpoint;  // an earlier forwarder's file
  EXPECT_EQ(oldest(files), std::nullopt);

  // A spool line whose time cannot be parsed is a failure, not an empty spool: otherwise a stuck
  // spool could pass unnoticed. The message quotes the line.
  files.files[status] = "spool depth=1 bytes=9 oldest-received=yesterday\n";
  const auto unreadable = oldestInSpool(files, dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read " + status + ": spool depth=1 bytes=9 oldest-received=yesterday");
  // The content is removed first, so that the path is known only as unreadable. A file that exists
  // but may not be opened must give an error, unlike the missing one above, which gives nullopt.
  files.files.erase(status);
  files.unreadable[status] = EACCES;
  const auto refused = oldestInSpool(files, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + status + ": permission denied");
}

}  // namespace
}  // namespace status
