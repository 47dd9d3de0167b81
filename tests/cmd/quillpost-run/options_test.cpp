#include "cmd/quillpost-run/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

std::variant<RunnerOptions, app::Answer> readWords(std::vector<std::string> words) {
  words.insert(words.begin(), "quillpost-run");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return readRunnerOptions(argv, "v1.2.3");
}

RunnerOptions optionsOf(std::vector<std::string> words) {
  auto read = readWords(std::move(words));
  EXPECT_TRUE(std::holds_alternative<RunnerOptions>(read));
  return std::holds_alternative<RunnerOptions>(read) ? std::get<RunnerOptions>(read)
                                                     : RunnerOptions{};
}

TEST(ReadRunnerOptions, TakesOptionsUpToTheCommand) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> command;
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
    EXPECT_EQ(options.problems, c.problems);
  }
}

TEST(ReadRunnerOptions, ReadsEveryOption) {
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
                                           "--",
                                           "/usr/local/bin/backup",
                                           "--full"});
  EXPECT_TRUE(options.problems.empty());
  EXPECT_EQ(options.monitor, "nightly-backup");
  EXPECT_EQ(options.entry, EntryWhen::kAlways);
  EXPECT_TRUE(options.passOutput);
  EXPECT_EQ(options.maxOutput, 64u << 10);
  ASSERT_TRUE(options.monitorConfig.has_value());
  EXPECT_EQ(reporting::monitorConfigJson(*options.monitorConfig).dump(),
            "{\"checkin_margin\":5,\"failure_issue_threshold\":2,\"max_runtime\":60,"
            "\"recovery_threshold\":3,\"schedule\":{\"type\":\"crontab\",\"value\":\"0 3 * * "
            "*\"},\"timezone\":\"Europe/Vienna\"}");
}

TEST(ReadRunnerOptions, AnswersWithoutRunning) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    int status;
    std::string standardOutputStart;
    std::string standardErrorStart;
  } kCases[] = {
      {"help", {"--help", "ls"}, 0, "Usage: quillpost-run", ""},
      {"version", {"--version"}, 0, "quillpost-run v1.2.3\n", ""},
      {"no command", {"--monitor", "m"}, 2, "", "quillpost-run: no command given\nUsage:"},
      {"nothing after --", {"--"}, 2, "", "quillpost-run: no command given\n"},
      {"a value missing at the end", {"--monitor"}, 2, "", "quillpost-run: no command given\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = readWords(c.words);
    ASSERT_TRUE(std::holds_alternative<app::Answer>(read));
    const app::Answer& answer = std::get<app::Answer>(read);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.standardOutput.starts_with(c.standardOutputStart)) << answer.standardOutput;
    EXPECT_TRUE(answer.standardError.starts_with(c.standardErrorStart)) << answer.standardError;
  }
}

TEST(ReadSchedule, TakesCrontabNicknamesAndIntervals) {
  const struct {
    const char* text;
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
    if (const auto* problem = std::get_if<std::string>(&read)) {
      EXPECT_EQ(*problem, c.json);
      continue;
    }
    reporting::MonitorConfig config;
    config.schedule = std::get<0>(read);
    EXPECT_EQ(reporting::monitorConfigJson(config)["schedule"].dump(), c.json);
  }
}

}  // namespace
}  // namespace runner
