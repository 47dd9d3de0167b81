/*
 * Checks how a command line turns into either RunnerOptions for a run or an app::Answer, which is
 * text and an exit status in place of a run. A wrong option doesn't stop the job: it is left out
 * and adds a problem, which the tests compare as the printed line, so the exact wording counts.
 * readWords builds the argument list for the tests of the whole command line, and optionsOf
 * unwraps the result where a run is expected. The readers for durations and schedules are also
 * called directly; each gives a value or the text of the problem.
 */
#include "cmd/quillpost-run/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

// Builds an argv as main would get it. The program name goes in before any pointer is taken,
// because inserting moves the strings and would leave earlier pointers dangling. The pointers need
// writable characters, hence the words by value. These strings are gone once the function returns,
// so the result must own whatever it keeps of them.
std::variant<RunnerOptions, app::Answer> readWords(std::vector<std::string> words) {
  words.insert(words.begin(), "quillpost-run");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return readRunnerOptions(argv, "v1.2.3");
}

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and work only in void
// functions. When an answer comes back instead of options, the failure is recorded and the test
// goes on with default options.
RunnerOptions optionsOf(std::vector<std::string> words) {
  auto read = readWords(std::move(words));
  EXPECT_TRUE(std::holds_alternative<RunnerOptions>(read));
  return std::holds_alternative<RunnerOptions>(read) ? std::get<RunnerOptions>(read)
                                                     : RunnerOptions{};
}

// The problems as the runner prints them.
std::vector<std::string> problemLines(const RunnerOptions& options) {
  std::vector<std::string> lines;
  for (const app::UsageProblem& problem : options.problems) {
    lines.push_back(app::problemLine(problem));
  }
  return lines;
}

TEST(ReadRunnerOptions, TakesOptionsUpToTheCommand) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    // The first `--` ends the options and is dropped, while one after the command has begun
    // belongs to it: `-- sh -- x` gives `sh -- x`. Words after the command's first are not read as
    // options either, so `ls --monitor` keeps its `--monitor`.
    std::vector<std::string> command;
    // An option with a wrong value still uses that value up: `--entry sometimes true` runs `true`,
    // not `sometimes`. A refinement without a schedule is reported under --schedule, the option
    // that is missing, rather than under --max-runtime.
    std::vector<std::string> problems;
  } kCases[] = {
      {"after --", {"--monitor", "m", "--", "ls", "--monitor"}, {"ls", "--monitor"}, {}},
      {"at the first word that is no option", {"--monitor=m", "ls", "-l"}, {"ls", "-l"}, {}},
      {"-- inside the command stays", {"--", "sh", "--", "x"}, {"sh", "--", "x"}, {}},
      {"unknown option left out",
       {"--frobnicate", "--", "true"},
       {"true"},
       {"--frobnicate: unknown option"}},
      {"wrong value left out",
       {"--entry", "sometimes", "true"},
       {"true"},
       {"--entry: expected output, always, failure or never, got \"sometimes\""}},
      {"a single dash is a command", {"-", "x"}, {"-", "x"}, {}},
      {"refinement without a schedule",
       {"--max-runtime", "5", "true"},
       {"true"},
       {"--schedule: missing; the monitor's settings are sent only with a schedule"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunnerOptions options = optionsOf(c.words);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(problemLines(options), c.problems);
  }
}

// Each option left out says why, and the job runs with the rest.
TEST(ReadRunnerOptions, LeavesOutWhatIsWrong) {
  // Exactly at the limit, so it must pass while one more character fails. The limit counts
  // characters, not bytes: 25 letters, one accented letter of two bytes and 24 more letters make
  // 50 characters in 51 bytes and are accepted. The expected message spells out 50, so it has to
  // agree with the constant.
  const std::string longest(kMaxSlugLength, 'm');
  const struct {
    const char* name;
    // Each case ends in the command `true`. Reading exactly that command back shows that the
    // options before it took their own words and no more.
    std::vector<std::string> words;
    // A flag takes no value, so `--pass-output=yes` matches no option, and the problem names only
    // the part before the `=`. For `--lock=wait=forever` the problem quotes just the duration,
    // "forever". Where several options are wrong, the problems follow the order of the command
    // line.
    std::vector<std::string> problems;
  } kCases[] = {
      {"a flag given a value", {"--pass-output=yes", "true"}, {"--pass-output: unknown option"}},
      {"--help given a value", {"--help=all", "true"}, {"--help: unknown option"}},
      {"unknown with a value", {"--frob=1", "true"}, {"--frob: unknown option"}},
      {"empty slug", {"--monitor=", "true"}, {"--monitor: the slug is empty"}},
      {"longest slug", {"--monitor", longest, "true"}, {}},
      {"slug too long",
       {"--monitor", longest + "x", "true"},
       {"--monitor: the slug is longer than 50 characters"}},
      {"slug of 50 characters in more bytes",
       {"--monitor", std::string(25, 'a') + "\xc3\xa9" + std::string(24, 'b'), "true"},
       {}},
      {"not a number",
       {"--max-runtime", "5m", "--schedule", "@daily", "true"},
       {"--max-runtime: expected a whole number, got \"5m\""}},
      {"a negative number",
       {"--checkin-margin=-5", "--schedule", "@daily", "true"},
       {"--checkin-margin: expected a whole number, got \"-5\""}},
      {"a bad schedule",
       {"--schedule", "every 0 days", "true"},
       {"--schedule: the interval must be a whole number above 0"}},
      {"not a size",
       {"--max-output", "lots", "true"},
       {"--max-output: expected a size in bytes, got \"lots\""}},
      {"a unit alone",
       {"--max-output", "K", "true"},
       {"--max-output: expected a size in bytes, got \"K\""}},
      {"a size with a sign",
       {"--max-output=+1M", "true"},
       {"--max-output: expected a size in bytes, got \"+1M\""}},
      {"a bad timeout",
       {"--timeout", "soon", "true"},
       {"--timeout: expected a duration such as 90s, 5m or 1.5h, got \"soon\""}},
      {"a timeout too long",
       {"--timeout", "1001d", "true"},
       {"--timeout: at most 1000 days, got \"1001d\""}},
      {"a grace without a timeout",
       {"--kill-after", "5s", "true"},
       {"--kill-after: given without --timeout"}},
      {"a grace after a timeout of 0",
       {"--timeout=0", "--kill-after", "5s", "true"},
       {"--kill-after: given without --timeout"}},
      {"a bad lock",
       {"--monitor", "m", "--lock", "block", "true"},
       {"--lock: expected skip, wait or wait=DURATION, got \"block\""}},
      {"a bad wait",
       {"--monitor", "m", "--lock=wait=forever", "true"},
       {"--lock: expected a duration such as 90s, 5m or 1.5h, got \"forever\""}},
      {"a lock without a monitor",
       {"--lock=skip", "true"},
       {"--lock: needs --monitor, whose slug names the lock"}},
      {"an empty environment", {"--environment=", "true"}, {"--environment: the name is empty"}},
      {"an environment with a slash",
       {"--environment", "a/b", "true"},
       {"--environment: the name holds \"/\""}},
      {"an environment too long",
       {"--environment", std::string(65, 'e'), "true"},
       {"--environment: the name is longer than 64 characters"}},
      {"a refinement with the timer's schedule",
       {"--schedule=timer", "--max-runtime=5", "true"},
       {}},
      {"two problems in order",
       {"--entry=x", "--frob", "true"},
       {"--entry: expected output, always, failure or never, got \"x\"", "--frob: unknown option"}},
  };
  // Some cases hinge on a second option. A timeout of 0 counts as none, so --kill-after is refused
  // after it just as it is without --timeout. `--schedule=timer` counts as a schedule, so
  // --max-runtime is accepted beside it. The cases with a bad number give a valid @daily as well,
  // or the missing schedule could be reported too.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunnerOptions options = optionsOf(c.words);
    EXPECT_EQ(options.command, std::vector<std::string>{"true"});
    EXPECT_EQ(problemLines(options), c.problems);
  }
}

// --max-output 24G was taken, and the kept output reserved 24 GiB on the
// job's first byte: the runner aborted mid-job. A size above 1G is now left
// out, and the default kept.
TEST(ReadRunnerOptions, MaxOutput24GAbortedTheRun) {
  const struct {
    const char* value;
    // A refused size leaves the default in place and is not cut down to 1G. The limit itself is
    // allowed: 1G, 1024M and 1073741824 are the same number of bytes, and 1073741825 is the first
    // one refused. A size of 0 is valid too.
    std::size_t maxOutput;
    // The row of 23 nines doesn't fit in 64 bits even before the K multiplies it. It must be
    // reported as too large, not wrap round to some small size that would pass.
    const char* problem;  // "" for none
  } kCases[] = {
      {"24G", kDefaultMaxOutput, "--max-output: at most 1G is kept, got \"24G\""},
      {"2G", kDefaultMaxOutput, "--max-output: at most 1G is kept, got \"2G\""},
      {"1025M", kDefaultMaxOutput, "--max-output: at most 1G is kept, got \"1025M\""},
      {"1073741825", kDefaultMaxOutput, "--max-output: at most 1G is kept, got \"1073741825\""},
      {"99999999999999999999999K", kDefaultMaxOutput,
       "--max-output: at most 1G is kept, got \"99999999999999999999999K\""},
      {"1G", 1u << 30, ""},
      {"1g", 1u << 30, ""},
      {"1024M", 1u << 30, ""},
      {"1073741824", 1u << 30, ""},
      {"64k", 64u << 10, ""},
      {"0", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const RunnerOptions options = optionsOf({"--max-output", c.value, "true"});
    EXPECT_EQ(options.maxOutput, c.maxOutput);
    // Looks at the first character only: "" has none, and stands for an empty list rather than a
    // list with one empty line.
    EXPECT_EQ(problemLines(options),
              *c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{});
  }
}

// The usage comes from the option table; its text is what --help printed
// before the table, the limit of --max-output added.
TEST(ReadRunnerOptions, UsageFromTheTable) {
  // The text is compared as a whole, so a new option or a reworded description has to be changed
  // here as well. Descriptions start in one column, and the lines that continue them are indented
  // to it.
  EXPECT_EQ(
      usageText(),
      "Usage: quillpost-run [OPTION...] [--] COMMAND [ARG...]\n"
      "Runs COMMAND, keeps its output as one journal entry and reports the run to\n"
      "Sentry's cron monitors when a DSN is configured. The exit status is the job's.\n"
      "\n"
      "  --monitor SLUG             the monitor's slug (default: from the command)\n"
      "  --schedule SCHEDULE        create or update the monitor: crontab fields,\n"
      "                             @daily and the like, 'every N UNIT', or timer\n"
      "                             (the OnCalendar= of the timer that started the run)\n"
      "  --checkin-margin MINUTES   how late a run may start (with --schedule)\n"
      "  --max-runtime MINUTES      how long a run may take (with --schedule)\n"
      "  --timezone ZONE            the crontab's time zone (with --schedule)\n"
      "  --failure-threshold N      failed runs in a row before an issue (with --schedule)\n"
      "  --recovery-threshold N     good runs in a row that resolve it (with --schedule)\n"
      "  --timeout DURATION         send the job's process group SIGTERM after DURATION\n"
      "                             (90s, 5m, 2h, 1d); the exit status is then 124\n"
      "  --kill-after DURATION      then SIGKILL after DURATION (default 10s; 0: never)\n"
      "  --lock WHEN                one run of the monitor at a time: skip (this run\n"
      "                             when another runs) or wait[=DURATION] (for it)\n"
      "  --environment NAME         Sentry's environment (default: sentry.environment)\n"
      "  --entry WHEN               write the journal entry: output (default: when the\n"
      "                             job failed or printed something), always, failure, never\n"
      "  --pass-output              also pass the job's output through to standard output\n"
      "  --max-output BYTES         output kept beyond which the middle is dropped\n"
      "                             (K, M, G suffixes; default 16M, at most 1G)\n"
      "  --help, --version\n");
  // The same usage goes to different streams. Asked for with --help it is the result and goes to
  // standard output; after a missing command it goes to standard error, behind the reason.
  const auto help = readWords({"--help"});
  ASSERT_TRUE(std::holds_alternative<app::Answer>(help));
  EXPECT_EQ(std::get<app::Answer>(help).standardOutput, usageText());
  const auto none = readWords({});
  ASSERT_TRUE(std::holds_alternative<app::Answer>(none));
  EXPECT_EQ(std::get<app::Answer>(none).standardError,
            "quillpost-run: no command given\n" + usageText());
}

TEST(ReadRunnerOptions, ReadsEveryOption) {
  // Mixes `--name value` with `--name=value` so that both forms are read, and gives each option of
  // the usage except --help and --version.
  const RunnerOptions options = optionsOf({"--monitor",
                                           "nightly-backup",
                                           "--schedule",
                                           "0 3 * * *",
                                           "--checkin-margin=5",
                                           "--max-runtime",
                                           "60",
                                           "--timezone",
                                           "Europe/Vienna",
                                           "--failure-threshold",
                                           "2",
                                           "--recovery-threshold=3",
                                           "--entry",
                                           "always",
                                           "--pass-output",
                                           "--max-output",
                                           "64K",
                                           "--timeout",
                                           "1.5h",
                                           "--kill-after=30s",
                                           "--lock=wait=5m",
                                           "--environment",
                                           "staging",
                                           "--",
                                           "/usr/local/bin/backup",
                                           "--full"});
  EXPECT_EQ(problemLines(options), std::vector<std::string>{});
  EXPECT_EQ(options.monitor, "nightly-backup");
  EXPECT_EQ(options.entry, EntryWhen::kAlways);
  EXPECT_TRUE(options.passOutput);
  EXPECT_EQ(options.maxOutput, 64u << 10);
  // The fraction applies to the unit: 1.5 hours are 90 minutes.
  EXPECT_EQ(options.timeout, std::chrono::minutes(90));
  EXPECT_EQ(options.killAfter, std::chrono::seconds(30));
  EXPECT_EQ(options.lock.when, LockWhen::kWait);
  // Only the first `=` parts the option from its value. `--lock=wait=5m` hands over `wait=5m`,
  // which is then split again into the mode and the longest wait.
  EXPECT_EQ(options.lock.wait, std::chrono::minutes(5));
  EXPECT_EQ(options.environment, "staging");
  // The schedule was written out as crontab fields, so nothing is to be taken from a timer.
  EXPECT_FALSE(options.scheduleFromTimer);
  ASSERT_TRUE(options.monitorConfig.has_value());
  // Gathers the schedule and its five refinements in one check. The keys stand in alphabetical
  // order, not in the order of the options, and the comparison as text relies on that.
  EXPECT_EQ(reporting::monitorConfigJson(*options.monitorConfig).dump(),
            "{\"checkin_margin\":5,\"failure_issue_threshold\":2,\"max_runtime\":60,"
            "\"recovery_threshold\":3,\"schedule\":{\"type\":\"crontab\",\"value\":\"0 3 * * "
            "*\"},\"timezone\":\"Europe/Vienna\"}");
}

TEST(ReadRunnerOptions, AnswersWithoutRunning) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    // 0 when the answer is what the user asked for, 2 when there is no command to run.
    int status;
    // Only the beginnings are compared, so this table stays valid when the usage grows;
    // UsageFromTheTable holds the full text.
    std::string standardOutputStart;
    std::string standardErrorStart;
  } kCases[] = {
      {"help", {"--help", "ls"}, 0, "Usage: quillpost-run", ""},
      {"version", {"--version"}, 0, "quillpost-run v1.2.3\n", ""},
      {"help after a problem", {"--frob", "--help"}, 0, "Usage: quillpost-run", ""},
      {"no command", {"--monitor", "m"}, 2, "", "quillpost-run: no command given\nUsage:"},
      {"nothing after --", {"--"}, 2, "", "quillpost-run: no command given\n"},
      {"a value missing at the end", {"--monitor"}, 2, "", "quillpost-run: no command given\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // --help wins over a problem found before it: `--frob --help` still gives the usage and status
    // 0. A trailing `--monitor` without its value leaves no command, and that is what gets
    // reported.
    const auto read = readWords(c.words);
    ASSERT_TRUE(std::holds_alternative<app::Answer>(read));
    const app::Answer& answer = std::get<app::Answer>(read);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.standardOutput.starts_with(c.standardOutputStart)) << answer.standardOutput;
    EXPECT_TRUE(answer.standardError.starts_with(c.standardErrorStart)) << answer.standardError;
  }
}

TEST(ReadRunnerOptions, DefaultsOfTheNewerOptions) {
  const RunnerOptions none = optionsOf({"true"});
  // An empty optional means that no timeout was given.
  EXPECT_EQ(none.timeout, std::nullopt);
  // The grace has its default even without a timeout, so giving --timeout alone is enough for
  // SIGKILL to follow SIGTERM after ten seconds.
  EXPECT_EQ(none.killAfter, std::chrono::seconds(10));
  EXPECT_EQ(none.lock.when, LockWhen::kNone);
  EXPECT_EQ(none.environment, std::nullopt);
  const RunnerOptions skip = optionsOf({"--monitor=m", "--lock", "skip", "true"});
  EXPECT_EQ(skip.lock.when, LockWhen::kSkip);
  const RunnerOptions wait = optionsOf({"--monitor=m", "--lock=wait", "true"});
  EXPECT_EQ(wait.lock.when, LockWhen::kWait);
  // A bare `wait` leaves the duration empty, which is distinct from a wait of zero.
  EXPECT_EQ(wait.lock.wait, std::nullopt);
  // The refinements are kept in the configuration although the schedule itself is still to come
  // from the timer.
  const RunnerOptions timer = optionsOf({"--schedule", "timer", "--max-runtime", "5", "true"});
  EXPECT_TRUE(timer.scheduleFromTimer);
  ASSERT_TRUE(timer.monitorConfig.has_value());
  EXPECT_EQ(timer.monitorConfig->maxRuntimeMinutes, 5);
  // The later --schedule replaces the earlier one and must also clear the timer flag, or the run
  // would go on to look for a timer's schedule despite the @daily.
  const RunnerOptions last = optionsOf({"--schedule=timer", "--schedule=@daily", "true"});
  EXPECT_FALSE(last.scheduleFromTimer);
}

TEST(ReadDuration, TakesTimeoutsForm) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    // Needs 64 bits: 1000 days are 1000 * 86,400,000 = 86,400,000,000 ms, beyond what 32 bits
    // hold.
    std::optional<long long> millis;  // none: the problem below
    // A number without a unit is in seconds, and fractions go down to the millisecond: 0.001 is 1
    // ms, while 1.0001 has a digit too many and is refused. Digits are required on both sides of
    // the point, so "1." and ".5" fail. Signs, spaces and longer unit names such as "min" fail as
    // well.
    const char* problem;
  } kCases[] = {
      {"90", 90'000, ""},
      {"90s", 90'000, ""},
      {"5m", 300'000, ""},
      {"1.5h", 5'400'000, ""},
      {"2d", 172'800'000, ""},
      {"250ms", 250, ""},
      {"0.001", 1, ""},
      {"0", 0, ""},
      {"1000d", 86'400'000'000, ""},
      {"1001d", std::nullopt, "at most 1000 days, got \"1001d\""},
      {"", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"\""},
      {"s", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"s\""},
      {"1.", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"1.\""},
      {".5", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \".5\""},
      {"1.0001", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"1.0001\""},
      {"-1", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"-1\""},
      {"1 m", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"1 m\""},
      {"5min", std::nullopt, "expected a duration such as 90s, 5m or 1.5h, got \"5min\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = readDuration(c.text);
    // Asks whether a value is expected, not whether it is nonzero; the case "0" expects 0 ms and
    // takes this branch.
    if (c.millis) {
      // The streamed message is evaluated only when the assertion fails. At that point the variant
      // holds the problem's text, so std::get can't throw.
      ASSERT_TRUE(std::holds_alternative<milliseconds>(read)) << std::get<std::string>(read);
      EXPECT_EQ(std::get<milliseconds>(read).count(), *c.millis);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.problem);
    }
  }
}

TEST(ReadSchedule, TakesCrontabNicknamesAndIntervals) {
  const struct {
    const char* text;
    // Schedules come out in one normal form. Runs of spaces shrink to one and those at the ends
    // go, @daily becomes `0 0 * * *`, and the plural "minutes" becomes the unit "minute". `0 3 * *
    // ;rm` has the right five fields, so it is the check of the characters that refuses it,
    // whereas `0 3 * *` fails on the count.
    std::string json;  // of the schedule, or the problem
  } kCases[] = {
      {"0 3 * * *", "{\"type\":\"crontab\",\"value\":\"0 3 * * *\"}"},
      {"  */15  0-6 * * MON-FRI ", "{\"type\":\"crontab\",\"value\":\"*/15 0-6 * * MON-FRI\"}"},
      {"@daily", "{\"type\":\"crontab\",\"value\":\"0 0 * * *\"}"},
      {"@hourly", "{\"type\":\"crontab\",\"value\":\"0 * * * *\"}"},
      {"every 30 minutes", "{\"type\":\"interval\",\"unit\":\"minute\",\"value\":30}"},
      {"every 1 day", "{\"type\":\"interval\",\"unit\":\"day\",\"value\":1}"},
      {"every 0 hours", "the interval must be a whole number above 0"},
      {"every 2 fortnights", "the unit must be minute, hour, day, week, month or year"},
      {"0 3 * *", "expected five crontab fields, @daily and the like, or 'every N UNIT'"},
      {"0 3 * * ;rm", "a crontab field holds ';'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = readSchedule(c.text);
    // One column serves both outcomes. If a good schedule is refused by mistake, its problem is
    // compared with the expected JSON and the case fails with the reason in view.
    if (const auto* problem = std::get_if<std::string>(&read)) {
      EXPECT_EQ(*problem, c.json);
      // There is no schedule to turn into JSON after a problem, and std::get<0> below would throw.
      continue;
    }
    reporting::MonitorConfig config;
    // The schedule is the variant's first alternative, taken by position. It goes into an
    // otherwise default configuration, because the JSON is written for a whole configuration; only
    // its "schedule" member is then compared.
    config.schedule = std::get<0>(read);
    EXPECT_EQ(reporting::monitorConfigJson(config)["schedule"].dump(), c.json);
  }
}

}  // namespace
}  // namespace runner
