// The runner's command line:
//
//   quillpost-run [OPTION...] [--] COMMAND [ARG...]
//
// Options end at "--" or at the first word that is not one. Whatever is wrong
// with an option, the job still runs: each problem is reported as a
// diagnostic line and the option left out. Only a command line without a
// command, --help and --version end the runner without running anything.
//
// The options are one table (options.cpp), from which both the reading and
// the usage text come: adding an option is adding its row.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// The largest --max-output taken: the kept output is held in memory, and a
// larger value is left out as a mistake.
inline constexpr std::size_t kMaxMaxOutput = 1u << 30;

// How long a job that timed out has after SIGTERM before SIGKILL
// (--kill-after): ten seconds, as long as `docker stop` gives, short enough
// that the next cron run does not find it still there.
inline constexpr std::chrono::milliseconds kDefaultKillAfter = std::chrono::seconds(10);

// What a run does when another run of its monitor holds the lock (--lock).
enum class LockWhen {
  kNone,  // no lock: runs may overlap, the default
  kSkip,  // "skip": the run is skipped
  kWait,  // "wait[=DURATION]": the run waits for the lock, for at most wait
};

struct LockOption {
  LockWhen when = LockWhen::kNone;
  // With kWait: how long at most; none: as long as it takes.
  std::optional<std::chrono::milliseconds> wait;
};

// The longest monitor slug Sentry takes, whether from --monitor or made from
// the command.
inline constexpr std::size_t kMaxSlugLength = 50;

struct RunnerOptions {
  std::optional<std::string> monitor;  // --monitor SLUG
  // From --schedule and the options that refine it; none without --schedule.
  std::optional<reporting::MonitorConfig> monitorConfig;
  // --schedule=timer: the schedule comes from the systemd timer that started
  // the run; monitorConfig then holds the refining options, its schedule
  // still to be filled.
  bool scheduleFromTimer = false;
  // --timeout: SIGTERM to the job's process group after it; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // --kill-after: SIGKILL that long after the SIGTERM; zero: never.
  std::chrono::milliseconds killAfter = kDefaultKillAfter;
  LockOption lock;                         // --lock
  std::optional<std::string> environment;  // --environment NAME
  EntryWhen entry = EntryWhen::kOutputOrFailure;
  bool passOutput = false;  // --pass-output
  std::size_t maxOutput = kDefaultMaxOutput;
  std::vector<std::string> command;  // the job: program and arguments
  // One per option left out; app::problemLine gives "OPTION: what is wrong".
  std::vector<app::UsageProblem> problems;
};

// The usage text that --help prints, made from the option table when asked
// for (not at start: a run that prints no usage pays nothing for it).
std::string usageText();

// Reads `argv` (argv[0] first). --help gives the usage on standard output,
// status 0; --version the text "quillpost-run VERSION\n" with `version`; no
// command gives "quillpost-run: no command given\n" and the usage on
// standard error, status 2. An option left out is a problem of the options
// read, one of
//   "NAME: unknown option"                    (also a flag given "=VALUE")
//   "NAME: needs a value"                     the last word (so no command either)
//   "--monitor: the slug is empty"
//   "--monitor: the slug is longer than 50 characters"
//   "--schedule: ..."                         what readSchedule says
//   "--checkin-margin: expected a whole number, got \"VALUE\"" (and so for
//                                             the other numbers)
//   "--entry: expected output, always, failure or never, got \"VALUE\""
//   "--max-output: expected a size in bytes, got \"VALUE\""
//   "--max-output: at most 1G is kept, got \"VALUE\""
//   "--schedule: missing; the monitor's settings are sent only with a schedule"
//                                             a refining option without it
//   "--timeout: ..." "--kill-after: ..."      what readDuration says
//   "--lock: expected skip, wait or wait=DURATION, got \"VALUE\""
//   "--lock: ..."                             what readDuration says of the wait
//   "--environment: the name is empty"
//   "--environment: the name is longer than 64 characters"
//   "--environment: the name holds \"/\""
//   "--kill-after: given without --timeout"
//   "--lock: needs --monitor, whose slug names the lock"
std::variant<RunnerOptions, app::Answer> readRunnerOptions(std::span<char* const> argv,
                                                           std::string_view version);

// A --schedule value ("timer" aside, which readRunnerOptions takes): five crontab fields, a
// nickname (@hourly, @daily,
// @midnight, @weekly, @monthly, @yearly, @annually; given as crontab
// fields), or "every N UNIT" with UNIT minute, hour, day, week, month or year
// (a plural too). Fails with a text that says what is wrong.
std::variant<std::variant<reporting::CrontabSchedule, reporting::IntervalSchedule>, std::string>
readSchedule(std::string_view text);

// A --timeout, --kill-after or --lock=wait duration, as timeout(1) takes
// one: a number, whole or with up to three decimals, and a unit, s (the
// default), m, h or d; "ms" for milliseconds. 0 is taken (no limit, where
// the option says so). Fails with "expected a duration such as 90s, 5m or
// 1.5h, got \"TEXT\"" or "at most 1000 days, got \"TEXT\"".
std::variant<std::chrono::milliseconds, std::string> readDuration(std::string_view text);

}  // namespace runner
