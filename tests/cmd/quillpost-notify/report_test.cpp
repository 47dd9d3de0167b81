/*
 * Checks the pieces a report on a unit is made of: subject lines, accepted names and IDs, the
 * bounded end of the log, restart counts and times, the note on folded failures, and the journal
 * fields and priority. The functions work on values passed in, so no unit or manager is needed. An
 * outcome starts from what the environment gave, completedOutcome fills its gaps from parsed
 * properties, and the text and field functions then leave out whatever is still empty.
 */
#include "cmd/quillpost-notify/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace notify {
namespace {

TEST(FailureSubject, NamesHostUnitResultAndStatus) {
  // The second value of an outcome picks the wording: exited gives a status, killed a signal,
  // dumped a signal with the core dump note, and an empty one no detail at all. Zero folded
  // failures add nothing, and one takes the singular. Each control character becomes one space, so
  // "3\r\n" ends the subject with two spaces.
  const struct {
    UnitOutcome outcome;
    int folded;
    std::string subject;
  } kCases[] = {
      {{"exit-code", "exited", "3", ""}, 0, "[db1] backup.service failed: exit-code, status 3"},
      {{"signal", "killed", "TERM", ""}, 0, "[db1] backup.service failed: signal, signal TERM"},
      {{"core-dump", "dumped", "SEGV", ""},
       0,
       "[db1] backup.service failed: core-dump, signal SEGV (core dumped)"},
      {{"timeout", "", "", ""}, 0, "[db1] backup.service failed: timeout"},
      {{"", "", "", ""}, 0, "[db1] backup.service failed: result unknown"},
      {{"exit-code", "exited", "3", ""},
       1,
       "[db1] backup.service failed: exit-code, status 3 (1 more failure since the last report)"},
      {{"exit-code", "exited", "1", ""},
       12,
       "[db1] backup.service failed: exit-code, status 1 (12 more failures since the last "
       "report)"},
      // A result from the environment cannot break the subject's line.
      {{"exit-code\nSubject: forged", "exited", "3\r\n", ""},
       0,
       "[db1] backup.service failed: exit-code Subject: forged, status 3  "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(failureSubject("db1", "backup.service", c.outcome, c.folded), c.subject);
  }
  EXPECT_EQ(recoverySubject("db1", "backup.service"), "[db1] backup.service recovered");
  EXPECT_EQ(failureSubject("a\nb", "x.service", {"exit-code", "exited", "1", ""}, 0),
            "[a b] x.service failed: exit-code, status 1");
}

TEST(UnitName, TakesSystemdsNamesOnly) {
  // The name with a NUL byte is given with its length, 3 + 8 = 11 bytes. Without it the view would
  // stop at the NUL and test just "a".
  const struct {
    std::string_view name;
    bool valid;
  } kCases[] = {
      {"backup.service", true},
      {R"(archive@my\x20disk\x27s\x2dcopy.service)", true},
      {"srv-data.mount", true},
      {"quillpost-notify@backup.service.service", true},
      {"", false},
      {".service", false},
      {"backup", false},
      {"backup.", false},
      {"a b.service", false},
      {"a'b.service", false},
      {"$(reboot).service", false},
      {"a/b.service", false},
      {"a\nb.service", false},
      {std::string_view("a\0b.service", 11), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUnitName(c.name), c.valid);
  }
  // The limit is 255 bytes with the suffix: 247 + 8 = 255 passes and 248 + 8 = 256 does not.
  EXPECT_TRUE(isUnitName(std::string(247, 'a') + ".service"));
  EXPECT_FALSE(isUnitName(std::string(248, 'a') + ".service"));
  // An ID is exactly 32 lowercase hexadecimal digits. The three refused ones have capitals, 31
  // digits and a final g.
  EXPECT_TRUE(isInvocationId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isInvocationId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isInvocationId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isInvocationId("0123456789abcdef0123456789abcdeg"));
}

TEST(LogTail, KeepsTheNewestLinesAndCountsTheRest) {
  // Whole lines are dropped from the oldest end until both bounds hold. Line feeds and the note
  // about missing lines do not count as bytes: with a bound of 6, bbb and cc take 5 and stay,
  // while aaa would make 8. A single line over the bound is cut to fit, 8 bytes to 4 here, and the
  // note does not count it as left out.
  const struct {
    const char* name;
    std::size_t maxLines, maxBytes;
    std::vector<std::string> lines;
    std::string text;
  } kCases[] = {
      {"nothing", 3, 100, {}, ""},
      {"within bounds", 3, 100, {"a", "b", "c"}, "a\nb\nc\n"},
      {"one line too many",
       3,
       100,
       {"a", "b", "c", "d"},
       "[1 earlier line of this run left out]\nb\nc\nd\n"},
      {"lines too many",
       2,
       100,
       {"a", "b", "c", "d", "e"},
       "[3 earlier lines of this run left out]\nd\ne\n"},
      {"bytes too many",
       10,
       6,
       {"aaa", "bbb", "cc"},
       "[1 earlier line of this run left out]\nbbb\ncc\n"},
      {"a line longer than the bound is cut",
       10,
       4,
       {"a", "bbbbbbbb"},
       "[1 earlier line of this run left out]\nbbbb\n"},
      {"header-like lines are lines",
       10,
       100,
       {"Subject: forged", ".", ""},
       "Subject: forged\n.\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogTail tail(c.maxLines, c.maxBytes);
    for (const std::string& line : c.lines) tail.add(line);
    EXPECT_EQ(tail.text(), c.text);
  }
}

TEST(CompletedOutcome, FillsWhatTheEnvironmentLacksFromSystemctlShow) {
  // ExecMainCode comes as a number: 1 is exited, 2 killed and 3 dumped, while 0 means no main
  // process ended, so its status is not shown. After 2 or 3 the status is a signal number, which
  // has to become a name, as 9 does KILL and 11 SEGV.
  const UnitProperties exited{{"Result", "exit-code"},
                              {"ExecMainCode", "1"},
                              {"ExecMainStatus", "3"},
                              {"InvocationID", "0123456789abcdef0123456789abcdef"}};
  const UnitProperties killed{{"Result", "signal"}, {"ExecMainCode", "2"}, {"ExecMainStatus", "9"}};
  const UnitProperties dumped{
      {"Result", "core-dump"}, {"ExecMainCode", "3"}, {"ExecMainStatus", "11"}};
  const UnitProperties noProcess{
      {"Result", "start-limit-hit"}, {"ExecMainCode", "0"}, {"ExecMainStatus", "0"}};
  // The case where the environment wins has all four values set and conflicting properties, so a
  // property that overwrote a given value would show in the text or the ID.
  const struct {
    const char* name;
    UnitOutcome given;
    UnitProperties properties;
    std::string text;
    std::string invocationId;
  } kCases[] = {
      {"all from show", {}, exited, "exit-code, status 3", "0123456789abcdef0123456789abcdef"},
      {"killed", {}, killed, "signal, signal KILL", ""},
      {"dumped", {}, dumped, "core-dump, signal SEGV (core dumped)", ""},
      {"no main process ended", {}, noProcess, "start-limit-hit", ""},
      {"the environment wins",
       {"timeout", "killed", "ABRT", "ff"},
       exited,
       "timeout, signal ABRT",
       "ff"},
      {"nothing known", {}, {}, "result unknown", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const UnitOutcome outcome = completedOutcome(c.given, c.properties);
    EXPECT_EQ(outcomeText(outcome), c.text);
    EXPECT_EQ(outcome.invocationId, c.invocationId);
  }
}

TEST(RestartsAndTimes, ShowsWhatIsKnown) {
  UnitProperties properties;
  for (std::string_view line :
       {"NRestarts=3", "ExecMainStartTimestamp=Tue 2026-12-15 10:00:00 UTC",
        "ExecMainExitTimestamp=", "StateChangeTimestamp=Tue 2026-12-15 10:00:01 UTC",
        "no equals sign", "=no name"}) {
    addPropertyLine(properties, line);
  }
  EXPECT_EQ(restartsAndTimes(properties),
            "Automatic restarts: 3\n"
            "Main process started: Tue 2026-12-15 10:00:00 UTC\n"
            "State changed: Tue 2026-12-15 10:00:01 UTC\n");
  // Six lines go in and four properties stay: the line without an equals sign and the one without
  // a name are skipped. The empty exit time is stored, but gets no line in the text above.
  EXPECT_EQ(properties.size(), 4u);
}

TEST(FoldedNote, SaysHowManyAndSince) {
  // The time is printed in the zone passed in. Without a previous report the note drops the
  // "since" part, and with nothing folded it is empty, whether or not there was a report.
  const absl::Time previous = absl::FromUnixSeconds(1797328800);  // 2026-12-15 10:00:00 UTC
  EXPECT_EQ(foldedNote("backup.service", 0, previous, absl::UTCTimeZone()), "");
  EXPECT_EQ(foldedNote("backup.service", 1, previous, absl::UTCTimeZone()),
            "1 more failure of backup.service since the report of 2026-12-15 10:00:00 UTC was "
            "folded into this one.");
  EXPECT_EQ(foldedNote("backup.service", 3, std::nullopt, absl::UTCTimeZone()),
            "3 more failures of backup.service were folded into this one.");
}

TEST(ReportFields, NameTheUnitAndTheRun) {
  const UnitOutcome outcome{"exit-code", "exited", "3", "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(reportFields("backup.service", outcome, false, 2),
            (std::map<std::string, std::string>{
                {"UNIT", "backup.service"},
                {"UNIT_RESULT", "exit-code"},
                {"EXIT_CODE", "exited"},
                {"EXIT_STATUS", "3"},
                {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                {"QUILLPOST_RUN_ID", "0123456789abcdef0123456789abcdef"},
                {"QUILLPOST_REPORT", "failure"},
                {"FOLDED_FAILURES", "2"},
                {"SYSLOG_IDENTIFIER", "quillpost-notify"},
            }));
  // Empty values and a folded count of zero leave their fields out altogether. The whole map is
  // compared, so a field present with an empty value would fail here.
  EXPECT_EQ(reportFields("backup.service", {"success", "", "", ""}, true, 0),
            (std::map<std::string, std::string>{{"UNIT", "backup.service"},
                                                {"UNIT_RESULT", "success"},
                                                {"QUILLPOST_REPORT", "recovery"},
                                                {"SYSLOG_IDENTIFIER", "quillpost-notify"}}));
}

// Reports were written at 6, so `journalctl -p err` missed failed units.
TEST(ReportPriority, FailuresAreErrorsRecoveriesNotices) {
  // These are syslog levels, where a lower number is more severe. `-p err` shows 0 to 3, so
  // failures are included and recoveries at 5 are not.
  const struct {
    bool recovery;
    int priority;
  } kCases[] = {{false, 3}, {true, 5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.recovery ? "recovery" : "failure");
    EXPECT_EQ(reportPriority(c.recovery), c.priority);
  }
}

}  // namespace
}  // namespace notify
