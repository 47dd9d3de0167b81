/*
 * Runs small programs through runCommand and checks the lines and exit status that come back, then
 * compares the commands built for a report with their shell spelling, and last turns single
 * journal records into report lines with runLine. runCommand passes output to a callback line by
 * line and returns a Result that holds the status or an error. The runCommand and shellCommandLine
 * tests need sh, printf, cat and true installed; the last two tests only compare values.
 */
#include "cmd/quillpost-notify/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.hpp"
#include "cmd/quillpost-notify/sections.hpp"

namespace notify {
namespace {

// Unit names and arguments that a shell would split, expand or run reach the
// program unchanged, one argument each.
TEST(RunCommand, PassesEachArgumentByteForByte) {
  const std::vector<std::string> kArguments = {
      R"(archive@my\x20disk\x27s\x2dcopy.service)",
      "two words",
      "it's",
      "$(touch /tmp/quillpost-pwned)",
      "`id`; rm -rf /",
      "*",
      "",
      "back\\slash",
  };
  // The printf program repeats its format until the arguments run out, so one run prints a
  // bracketed line per argument and the empty string still shows as []. The doubled backslash
  // leaves \n for printf itself to turn into a line feed.
  std::vector<std::string> argv{"printf", "[%s]\\n"};
  argv.insert(argv.end(), kArguments.begin(), kArguments.end());
  std::vector<std::string> lines;
  base::Result<int> status =
      runCommand(argv, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(lines.size(), kArguments.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "[" + kArguments[i] + "]");
}

TEST(RunCommand, GivesOutputLinesAndTheExitStatus) {
  // Standard error reaches the same callback as standard output, in the order written. A final
  // line feed adds no empty line, so the printf case gives three entries, not four. cat ends at
  // once because it reads end of file. A shell that kills itself with TERM gives 128 + 15 = 143,
  // as a shell would report it.
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> lines;
  } kCases[] = {
      {"both streams, a last line without a line feed",
       {"sh", "-c", "echo out; echo err >&2; printf last; exit 3"},
       3,
       {"out", "err", "last"}},
      {"no output", {"true"}, 0, {}},
      {"empty lines stay", {"printf", "a\\n\\nb\\n"}, 0, {"a", "", "b"}},
      {"standard input is empty", {"cat"}, 0, {}},
      {"a signal", {"sh", "-c", "kill -TERM $$"}, 128 + 15, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    base::Result<int> status =
        runCommand(c.argv, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RunCommand, FailsForAProgramThatIsNotThere) {
  const std::vector<std::string> argv{"quillpost-no-such-program", "x"};
  // A program that cannot be started is an error in the Result, not a status such as the shell's
  // 127.
  base::Result<int> status = runCommand(argv, [](std::string_view) {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "run quillpost-no-such-program: no such file or directory");
}

// What the shell reads back from a quoted line is the argument vector itself.
TEST(ShellCommandLine, ReadsBackIntoTheSameArguments) {
  const std::vector<std::string> argv{"printf",        "[%s]\\n", R"(a\x20b'c.service)",
                                      "it's '' \"x\"", "$HOME",   "tab\there"};
  const std::vector<std::string> viaShell{"sh", "-c", base::shellCommandLine(argv)};
  std::vector<std::string> direct, shell;
  ASSERT_TRUE(runCommand(argv, [&](std::string_view line) { direct.emplace_back(line); }));
  ASSERT_TRUE(runCommand(viaShell, [&](std::string_view line) { shell.emplace_back(line); }));
  EXPECT_EQ(shell, direct);
  // Two empty outputs would also be equal, so the count is checked too: six entries less printf
  // and its format leave four lines.
  EXPECT_EQ(direct.size(), 4u);
}

// The commands a report runs, as its sections show them: --user for a user's
// manager, the unit's name after "--" or as an option's value, never split.
TEST(SectionCommands, ForTheSystemAndForAUser) {
  const std::string unit = R"(archive@my\x20disk.service)";
  // An empty start leaves a match on the invocation ID alone. With a start, the system command
  // adds a second group after +, which journalctl reads as "or", and --since keeps that group from
  // reaching back into earlier runs. For a user's manager runLogCommand ignores the start, while
  // unitLogCommand uses it and drops --since when it is empty.
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } kCases[] = {
      {runLogCommand(Manager::kSystem, unit, "0123456789abcdef0123456789abcdef", ""),
       "journalctl _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef -o short-iso "
       "--no-pager -q"},
      // Lines journald stored without the ID, read after the process had
      // exited, were missing from the report.
      {runLogCommand(Manager::kSystem, unit, "0123456789abcdef0123456789abcdef",
                     "Tue 2026-12-15 10:00:00.123456 UTC"),
       "journalctl _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef + "
       R"('_SYSTEMD_UNIT=archive@my\x20disk.service' '--since=Tue 2026-12-15 10:00:00.123456 UTC' )"
       "-o short-iso --no-pager -q"},
      {runLogCommand(Manager::kUser, unit, "0123456789abcdef0123456789abcdef",
                     "Tue 2026-12-15 10:00:00.123456 UTC"),
       "journalctl --user _SYSTEMD_INVOCATION_ID=0123456789abcdef0123456789abcdef -o short-iso "
       "--no-pager -q"},
      {runStartCommand(Manager::kSystem, unit),
       "systemctl show --timestamp=us+utc --property=InactiveExitTimestamp --value -- "
       R"('archive@my\x20disk.service')"},
      {unitLogCommand(Manager::kUser, unit, "Tue 2026-12-15 10:00:00 UTC"),
       R"(journalctl --user -u 'archive@my\x20disk.service' '--since=Tue 2026-12-15 10:00:00 UTC' )"
       "-n 200 -o short-iso --no-pager -q"},
      {unitLogCommand(Manager::kSystem, unit, ""),
       R"(journalctl -u 'archive@my\x20disk.service' -n 200 -o short-iso --no-pager -q)"},
      {statusCommand(Manager::kUser, unit),
       R"(systemctl --user status --full --no-pager --lines=0 -- 'archive@my\x20disk.service')"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(base::shellCommandLine(c.argv), c.line);
  }
  EXPECT_EQ(showCommand(Manager::kSystem, unit).back(), unit);
}

// The run began at 10:00:00.500000 UTC; the manager took that time after its
// first process had started, so a line with the run's ID may be older.
TEST(RunLine, KeepsTheRunsLinesAndNoOther) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const absl::Time began = absl::FromUnixMicros(1765792800500000);  // 2025-12-15 10:00:00.5
  const std::string before = "1765792800400000";
  const std::string after = "1765792801000000";
  // The ID decides first: the run's own is kept even before the start, another's is dropped even
  // after it. The time settles only records without an ID. The name falls back from
  // SYSLOG_IDENTIFIER to _COMM, the brackets go when there is no _PID, and a message given as an
  // array of three bytes becomes [3B blob data].
  const struct {
    const char* name;
    std::string json;
    std::optional<std::string> line;
  } kCases[] = {
      {"the run's ID",
       R"({"__REALTIME_TIMESTAMP":")" + after + R"(","_SYSTEMD_INVOCATION_ID":")" + id +
           R"(","_HOSTNAME":"vm","SYSLOG_IDENTIFIER":"sh","_PID":"42","MESSAGE":"done"})",
       "2025-12-15T11:00:01+01:00 vm sh[42]: done"},
      {"the run's ID before the start the manager took",
       R"({"__REALTIME_TIMESTAMP":")" + before + R"(","_SYSTEMD_INVOCATION_ID":")" + id +
           R"(","_HOSTNAME":"vm","SYSLOG_IDENTIFIER":"sh","_PID":"42","MESSAGE":"first"})",
       "2025-12-15T11:00:00+01:00 vm sh[42]: first"},
      {"no ID, after the start",
       R"({"__REALTIME_TIMESTAMP":")" + after +
           R"(","_HOSTNAME":"vm","_COMM":"echo","_PID":"43","MESSAGE":"late"})",
       "2025-12-15T11:00:01+01:00 vm echo[43]: late"},
      {"no ID, before the start: an earlier run's",
       R"({"__REALTIME_TIMESTAMP":")" + before + R"(","_HOSTNAME":"vm","MESSAGE":"x"})",
       std::nullopt},
      {"another run's ID",
       R"({"__REALTIME_TIMESTAMP":")" + after +
           R"(","_SYSTEMD_INVOCATION_ID":"ffffffffffffffffffffffffffffffff","MESSAGE":"x"})",
       std::nullopt},
      {"a message that is not text",
       R"({"__REALTIME_TIMESTAMP":")" + after + R"(","_SYSTEMD_INVOCATION_ID":")" + id +
           R"(","_HOSTNAME":"vm","SYSLOG_IDENTIFIER":"sh","MESSAGE":[1,2,255]})",
       "2025-12-15T11:00:01+01:00 vm sh: [3B blob data]"},
      {"no time", R"({"_SYSTEMD_INVOCATION_ID":")" + id + R"(","MESSAGE":"x"})", std::nullopt},
      {"not JSON", "{\"__REALTIME_TIMESTAMP\":", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  // A fixed offset of one hour keeps the machine's own zone out of the result: 10:00:01 UTC prints
  // as 11:00:01+01:00.
  const absl::TimeZone zone = absl::FixedTimeZone(3600);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runLine(c.json, id, began, zone), c.line);
  }
}

}  // namespace
}  // namespace notify
