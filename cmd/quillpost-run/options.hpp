// The runner's command line:
//
//   quillpost-run [OPTION...] [--] COMMAND [ARG...]
//
// Options end at "--" or at the first word that is not one. Whatever is wrong
// with an option, the job still runs: each problem is reported as a
// diagnostic line and the option left out. Only a command line without a
// command, --help and --version end the runner without running anything.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/answer.hpp"
#include "reporting/check_in.hpp"

namespace runner {

// When the job's output becomes a journal entry (--entry).
enum class EntryWhen {
  kOutputOrFailure,  // "output", the default: the job failed or printed something
  kAlways,           // "always": after every run
  kFailure,          // "failure": only when the job failed
  kNever,            // "never"
};

// The kept output's default limit (--max-output).
inline constexpr std::size_t kDefaultMaxOutput = 16u << 20;

struct RunnerOptions {
  std::optional<std::string> monitor;  // --monitor SLUG
  // From --schedule and the options that refine it; none without --schedule.
  std::optional<reporting::MonitorConfig> monitorConfig;
  EntryWhen entry = EntryWhen::kOutputOrFailure;
  bool passOutput = false;  // --pass-output
  std::size_t maxOutput = kDefaultMaxOutput;
  std::vector<std::string> command;  // the job: program and arguments
  // One text per option left out: "OPTION: what is wrong".
  std::vector<std::string> problems;
};

// The usage text that --help prints.
extern const char* const kUsage;

// Reads `argv` (argv[0] first). --help gives the usage on standard output,
// status 0; --version the text "quillpost-run VERSION\n" with `version`; no
// command gives "quillpost-run: no command given\n" and the usage on
// standard error, status 2.
std::variant<RunnerOptions, app::Answer> readRunnerOptions(std::span<char* const> argv,
                                                           std::string_view version);

// A --schedule value: five crontab fields, a nickname (@hourly, @daily,
// @midnight, @weekly, @monthly, @yearly, @annually; given as crontab
// fields), or "every N UNIT" with UNIT minute, hour, day, week, month or year
// (a plural too). Fails with a text that says what is wrong.
std::variant<std::variant<reporting::CrontabSchedule, reporting::IntervalSchedule>, std::string>
readSchedule(std::string_view text);

}  // namespace runner
