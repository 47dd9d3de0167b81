/*
 * Turns the command line into RunnerOptions by way of one table, whose rows pair an option's name
 * and usage text with the function that reads its value. readRunnerOptions walks the words, looks
 * each option up and lets its function store the value in an OptionsRead. A value that can't be
 * read becomes a problem in the result and reading goes on, so a mistyped option does not stop the
 * run. Checks that involve several options come after the walk, when their order no longer
 * matters. usageText prints the same table, and readSchedule and readDuration parse the two richer
 * value forms.
 */
#include "cmd/quillpost-run/options.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"

namespace runner {
namespace {

using Schedule = std::variant<reporting::CrontabSchedule, reporting::IntervalSchedule>;

// The largest number of minutes, runs or intervals taken.
constexpr std::uint64_t kLargestNumber = 1000000;

// Splits at runs of blanks and tabs, so leading, trailing and doubled ones give no empty words.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    // The last word has no blank after it: find_first_of then gives npos, and min turns that into
    // the rest of the text.
    const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// The command line as its options are read: the options, and the monitor's
// settings, which only a schedule sends.
struct OptionsRead {
  RunnerOptions options;
  // Empty when no schedule was read, or when a later "timer" replaced it; kept apart from `config`
  // so that its absence can be told.
  std::optional<Schedule> schedule;
  reporting::MonitorConfig config;
  bool refinesSchedule = false;  // an option that refines the schedule was given
  // Needed because killAfter has a default, so its value can't tell whether the option was given.
  bool killAfterGiven = false;
  // A view of the caller's text, read only while the options are being read.
  std::string_view version;
  std::optional<app::Answer> answer;  // --help and --version answer instead of a run
};

// Reads an option's value ("" for an option without one) into `read`. Returns
// what is wrong with the value, the option then being left out.
using ReadOption = std::optional<std::string> (*)(OptionsRead& read, std::string_view value);

// One row of the option table.
struct OptionRow {
  std::string_view name;
  // The value's name in the usage ("SLUG"); empty for an option without a value.
  std::string_view placeholder;
  // The usage's text for it, "\n" between its lines; the options without one
  // share the usage's last line.
  std::string_view help;
  // Called without a null check, so each row needs one.
  ReadOption read;
};

std::string got(std::string_view value) { return ", got \"" + std::string(value) + "\""; }

// The characters of UTF-8 `text`: its bytes but those that continue one.
std::size_t characterCount(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. A two-byte
  // letter such as C3 A9 thus counts once.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::string> readMonitor(OptionsRead& read, std::string_view value) {
  if (value.empty()) return "the slug is empty";
  // Sentry refuses a longer slug; cutting it could merge two monitors.
  if (characterCount(value) > kMaxSlugLength) {
    return "the slug is longer than " + std::to_string(kMaxSlugLength) + " characters";
  }
  read.options.monitor = std::string(value);
  return std::nullopt;
}

// The last readable --schedule wins: "timer" and a written schedule each clear the other, so both
// are never set together. A value that can't be read returns before either changes.
std::optional<std::string> readScheduleOption(OptionsRead& read, std::string_view value) {
  if (value == "timer") {
    read.options.scheduleFromTimer = true;
    read.schedule.reset();
    return std::nullopt;
  }
  std::variant<Schedule, std::string> schedule = readSchedule(value);
  if (auto* text = std::get_if<std::string>(&schedule)) return std::move(*text);
  read.schedule = std::get<Schedule>(schedule);
  read.options.scheduleFromTimer = false;
  return std::nullopt;
}

std::optional<std::string> readTimeout(OptionsRead& read, std::string_view value) {
  std::variant<std::chrono::milliseconds, std::string> duration = readDuration(value);
  if (auto* text = std::get_if<std::string>(&duration)) return std::move(*text);
  const auto limit = std::get<std::chrono::milliseconds>(duration);
  // 0 is no limit, as for timeout(1).
  if (limit.count() == 0) {
    read.options.timeout.reset();
  } else {
    read.options.timeout = limit;
  }
  return std::nullopt;
}

std::optional<std::string> readKillAfter(OptionsRead& read, std::string_view value) {
  std::variant<std::chrono::milliseconds, std::string> duration = readDuration(value);
  if (auto* text = std::get_if<std::string>(&duration)) return std::move(*text);
  read.options.killAfter = std::get<std::chrono::milliseconds>(duration);
  // Set only for a readable value; the check against --timeout waits until all options are read.
  read.killAfterGiven = true;
  return std::nullopt;
}

std::optional<std::string> readLock(OptionsRead& read, std::string_view value) {
  if (value == "skip") {
    read.options.lock = {LockWhen::kSkip, std::nullopt};
    return std::nullopt;
  }
  if (value == "wait") {
    read.options.lock = {LockWhen::kWait, std::nullopt};
    return std::nullopt;
  }
  if (value.starts_with("wait=")) {
    // Skips the five characters of "wait=". A limit of 0 still tries the lock once, as takeRunLock
    // tries before it looks at the deadline.
    std::variant<std::chrono::milliseconds, std::string> duration = readDuration(value.substr(5));
    if (auto* text = std::get_if<std::string>(&duration)) return std::move(*text);
    read.options.lock = {LockWhen::kWait, std::get<std::chrono::milliseconds>(duration)};
    return std::nullopt;
  }
  return "expected skip, wait or wait=DURATION" + got(value);
}

// Sentry's limit on an environment's name, and the one character it refuses.
constexpr std::size_t kMaxEnvironmentLength = 64;

std::optional<std::string> readEnvironment(OptionsRead& read, std::string_view value) {
  if (value.empty()) return "the name is empty";
  if (characterCount(value) > kMaxEnvironmentLength) {
    return "the name is longer than " + std::to_string(kMaxEnvironmentLength) + " characters";
  }
  if (value.find('/') != std::string_view::npos) return "the name holds \"/\"";
  read.options.environment = std::string(value);
  return std::nullopt;
}

// A setting of the monitor that only a schedule sends: a whole number.
template <std::optional<int> reporting::MonitorConfig::*kSetting>
std::optional<std::string> readRefinement(OptionsRead& read, std::string_view value) {
  // Set before the value is checked, so that even an unreadable number counts as an attempt to
  // refine a schedule.
  read.refinesSchedule = true;
  const std::optional<std::uint64_t> number = base::parseWholeNumber(value, kLargestNumber);
  if (!number) return "expected a whole number" + got(value);
  // The cast keeps the value, as kLargestNumber fits an int.
  read.config.*kSetting = static_cast<int>(*number);
  return std::nullopt;
}

std::optional<std::string> readTimezone(OptionsRead& read, std::string_view value) {
  read.refinesSchedule = true;
  // Stored as written; the zone's name is not checked here.
  read.config.timezone = std::string(value);
  return std::nullopt;
}

std::optional<std::string> readEntry(OptionsRead& read, std::string_view value) {
  static constexpr std::pair<std::string_view, EntryWhen> kWhens[] = {
      {"output", EntryWhen::kOutputOrFailure},
      {"always", EntryWhen::kAlways},
      {"failure", EntryWhen::kFailure},
      {"never", EntryWhen::kNever}};
  for (const auto& [name, when] : kWhens) {
    if (value == name) {
      read.options.entry = when;
      return std::nullopt;
    }
  }
  return "expected output, always, failure or never" + got(value);
}

std::optional<std::string> readPassOutput(OptionsRead& read, std::string_view) {
  read.options.passOutput = true;
  return std::nullopt;
}

// A size in bytes, with an optional K, M or G (powers of 1024), up to
// kMaxMaxOutput.
static_assert(kMaxMaxOutput == 1u << 30, "the usage and the problem text say 1G");
std::optional<std::string> readMaxOutput(OptionsRead& read, std::string_view value) {
  std::string_view digits = value;
  std::uint64_t unit = 1;
  // back() on an empty view is undefined, so an empty value skips the suffix and is refused below.
  if (!digits.empty()) {
    // Upper-cased first, so "16m" and "16M" mean the same.
    switch (base::asciiUpper(digits.back())) {
      case 'K':
        unit = 1u << 10;
        break;
      case 'M':
        unit = 1u << 20;
        break;
      case 'G':
        unit = 1u << 30;
        break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  // The limit is divided by the unit before anything is multiplied, so the product can't pass 1G.
  // "16M" is 16 against a limit of 1024 and gives 16,777,216; "2G" is 2 against a limit of 1 and
  // is refused.
  const std::optional<std::uint64_t> number = base::parseWholeNumber(digits, kMaxMaxOutput / unit);
  if (number) {
    read.options.maxOutput = static_cast<std::size_t>(*number * unit);
    return std::nullopt;
  }
  // Tells the two refusals apart: digits alone can only have failed by their size, while "K",
  // "12x" or an empty value is no size at all.
  if (digits.empty() || !std::ranges::all_of(digits, base::isAsciiDigit)) {
    return "expected a size in bytes" + got(value);
  }
  return "at most 1G is kept" + got(value);
}

std::optional<std::string> answerHelp(OptionsRead& read, std::string_view) {
  // Only sets the answer; readRunnerOptions returns it right after this call.
  read.answer = app::Answer{usageText(), "", 0};
  return std::nullopt;
}

std::optional<std::string> answerVersion(OptionsRead& read, std::string_view) {
  read.answer = app::Answer{"quillpost-run " + std::string(read.version) + "\n", "", 0};
  return std::nullopt;
}

// The options, in the usage's order.
constexpr OptionRow kOptions[] = {
    {"--monitor", "SLUG", "the monitor's slug (default: from the command)", readMonitor},
    {"--schedule", "SCHEDULE",
     "create or update the monitor: crontab fields,\n"
     "@daily and the like, 'every N UNIT', or timer\n"
     "(the OnCalendar= of the timer that started the run)",
     readScheduleOption},
    {"--checkin-margin", "MINUTES", "how late a run may start (with --schedule)",
     readRefinement<&reporting::MonitorConfig::checkinMarginMinutes>},
    {"--max-runtime", "MINUTES", "how long a run may take (with --schedule)",
     readRefinement<&reporting::MonitorConfig::maxRuntimeMinutes>},
    {"--timezone", "ZONE", "the crontab's time zone (with --schedule)", readTimezone},
    {"--failure-threshold", "N", "failed runs in a row before an issue (with --schedule)",
     readRefinement<&reporting::MonitorConfig::failureIssueThreshold>},
    {"--recovery-threshold", "N", "good runs in a row that resolve it (with --schedule)",
     readRefinement<&reporting::MonitorConfig::recoveryThreshold>},
    {"--timeout", "DURATION",
     "send the job's process group SIGTERM after DURATION\n"
     "(90s, 5m, 2h, 1d); the exit status is then 124",
     readTimeout},
    {"--kill-after", "DURATION", "then SIGKILL after DURATION (default 10s; 0: never)",
     readKillAfter},
    {"--lock", "WHEN",
     "one run of the monitor at a time: skip (this run\n"
     "when another runs) or wait[=DURATION] (for it)",
     readLock},
    {"--environment", "NAME", "Sentry's environment (default: sentry.environment)",
     readEnvironment},
    {"--entry", "WHEN",
     "write the journal entry: output (default: when the\n"
     "job failed or printed something), always, failure, never",
     readEntry},
    {"--pass-output", "", "also pass the job's output through to standard output", readPassOutput},
    {"--max-output", "BYTES",
     "output kept beyond which the middle is dropped\n"
     "(K, M, G suffixes; default 16M, at most 1G)",
     readMaxOutput},
    {"--help", "", "", answerHelp},
    {"--version", "", "", answerVersion},
};

// Where an option's help text begins in the usage.
constexpr std::size_t kHelpColumn = 29;

// Matches whole names only, with no abbreviations. The pointer is to the static table and stays
// valid.
const OptionRow* findOption(std::string_view name) {
  for (const OptionRow& row : kOptions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::string usageText() {
  std::string text =
      "Usage: quillpost-run [OPTION...] [--] COMMAND [ARG...]\n"
      "Runs COMMAND, keeps its output as one journal entry and reports the run to\n"
      "Sentry's cron monitors when a DSN is configured. The exit status is the job's.\n"
      "\n";
  std::string lastLine;
  for (const OptionRow& row : kOptions) {
    // Rows without help text, --help and --version, are gathered into one closing line, "  --help,
    // --version".
    if (row.help.empty()) {
      lastLine += (lastLine.empty() ? "  " : ", ") + std::string(row.name);
      continue;
    }
    std::string line = "  " + std::string(row.name);
    if (!row.placeholder.empty()) line += " " + std::string(row.placeholder);
    // Pads to the help column, or by one space when the name already reaches it: "  --timeout
    // DURATION" is 20 characters and grows to 29.
    line.resize(std::max(kHelpColumn, line.size() + 1), ' ');
    std::string_view help = row.help;
    for (;;) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      text += line + std::string(help.substr(0, end)) + "\n";
      if (end == help.size()) break;
      help.remove_prefix(end + 1);
      // Further lines of the same help text start with blanks alone, to line up under the first.
      line.assign(kHelpColumn, ' ');
    }
  }
  return text + lastLine + "\n";
}

std::variant<Schedule, std::string> readSchedule(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  static constexpr std::pair<std::string_view, std::string_view> kNicknames[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"}};
  // An unknown nickname falls through to the field count below and gets its message.
  if (parts.size() == 1) {
    for (const auto& [nickname, fields] : kNicknames) {
      if (parts[0] == nickname) return Schedule(reporting::CrontabSchedule{std::string(fields)});
    }
  }
  if (parts.size() == 3 && parts[0] == "every") {
    const std::optional<std::uint64_t> value = base::parseWholeNumber(parts[1], kLargestNumber);
    std::string unit(parts[2]);
    // Takes the plural as well: "every 2 hours" gives 2 and "hour".
    if (unit.ends_with('s')) unit.pop_back();
    static constexpr std::string_view kUnits[] = {"minute", "hour", "day", "week", "month", "year"};
    bool known = false;
    for (std::string_view u : kUnits) known = known || unit == u;
    // Zero is refused apart from the parse, which has only an upper limit.
    if (!value || *value == 0) return std::string("the interval must be a whole number above 0");
    if (!known) return std::string("the unit must be minute, hour, day, week, month or year");
    return Schedule(reporting::IntervalSchedule{static_cast<int>(*value), unit});
  }
  // Nicknames and intervals have returned by now, so only a crontab line is left. Its field count
  // and characters are judged here, not the range of its numbers.
  if (parts.size() != 5) {
    return std::string("expected five crontab fields, @daily and the like, or 'every N UNIT'");
  }
  for (std::string_view part : parts) {
    for (char c : part) {
      if (!base::isAsciiAlnum(c) &&
          std::string_view("*/,-?LW#").find(c) == std::string_view::npos) {
        return std::string("a crontab field holds '") + c + "'";
      }
    }
  }
  // Joined again with single blanks, so "0  3 * * *" is stored as "0 3 * * *".
  std::string expression;
  for (std::string_view part : parts) {
    if (!expression.empty()) expression += ' ';
    expression += part;
  }
  return Schedule(reporting::CrontabSchedule{expression});
}

std::variant<std::chrono::milliseconds, std::string> readDuration(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  // 86,400,000,000 ms, far beyond 32 bits, hence the 64-bit arithmetic throughout.
  constexpr std::uint64_t kLargest = 1000 * 86'400'000ull;
  const auto wrong = [&] { return "expected a duration such as 90s, 5m or 1.5h" + got(text); };
  std::string_view number = text;
  // A number without a suffix is in seconds.
  std::uint64_t unit = 1000;
  for (const auto& [suffix, millis] : kUnits) {
    // A digit must stand before the suffix. This keeps "90ms" from matching "s", whatever the
    // order of the table, and leaves a lone "s" to be refused as a number.
    if (number.ends_with(suffix) && number.size() > suffix.size() &&
        base::isAsciiDigit(number[number.size() - suffix.size() - 1])) {
      number.remove_suffix(suffix.size());
      unit = millis;
      break;
    }
  }
  std::string_view whole = number;
  std::string_view fraction;
  if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
    whole = number.substr(0, dot);
    fraction = number.substr(dot + 1);
    // A dot needs one to three digits after it, as the sum below works in thousandths.
    if (fraction.empty() || fraction.size() > 3) return wrong();
  }
  if (!fraction.empty() && !std::ranges::all_of(fraction, base::isAsciiDigit)) return wrong();
  if (whole.empty() || !std::ranges::all_of(whole, base::isAsciiDigit)) return wrong();
  // Bounding the whole part by kLargest / unit keeps the product below from overflowing.
  const std::optional<std::uint64_t> wholeValue = base::parseWholeNumber(whole, kLargest / unit);
  if (!wholeValue) return "at most 1000 days" + got(text);
  std::uint64_t thousandths = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Missing digits count as zeros, so "5" becomes 500 and "25" becomes 250. The subtraction
    // relies on the digit check above.
    thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // "1.5h" is 1 * 3,600,000 + 500 * 3,600,000 / 1000 = 5,400,000 ms. What falls below a
  // millisecond is cut off: "1.5ms" gives 1.
  const std::uint64_t millis = *wholeValue * unit + thousandths * unit / 1000;
  // Still needed after the check of the whole part: "1000.5d" passes that one and exceeds the
  // limit only with its fraction.
  if (millis > kLargest) return "at most 1000 days" + got(text);
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

std::variant<RunnerOptions, app::Answer> readRunnerOptions(std::span<char* const> argv,
                                                           std::string_view version) {
  OptionsRead read;
  read.version = version;
  const auto problem = [&](std::string_view option, std::string text) {
    read.options.problems.push_back(app::UsageProblem{std::string(option), std::move(text)});
  };

  // Word 0 is the program's own name.
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    // The first word without "--" begins the command, a single-dash word included; the words after
    // it are the job's, even those that look like options.
    if (!word.starts_with("--")) break;
    std::string_view name = word;
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so "--lock=wait=5m" gives "--lock" and "wait=5m".
    if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
    }
    const OptionRow* row = findOption(name);
    // "--pass-output=yes" is no option of ours either.
    if (row == nullptr || (row->placeholder.empty() && value)) {
      problem(name, "unknown option");
      continue;
    }
    if (!row->placeholder.empty() && !value) {
      if (i + 1 == argv.size()) {
        problem(name, "needs a value");
        continue;
      }
      // The next word is the value whatever it looks like, even when it starts with "--"; the
      // index moves past it.
      value = argv[++i];
    }
    // A refused value leaves what an earlier use of the same option stored: "--timeout=5m
    // --timeout=x" keeps 5 minutes and adds a problem.
    if (std::optional<std::string> wrong = row->read(read, value.value_or(""))) {
      problem(name, std::move(*wrong));
    }
    // Ends the reading at once, so the words after --help or --version are not looked at, and a
    // missing command doesn't matter.
    if (read.answer) return std::move(*read.answer);
  }
  RunnerOptions& options = read.options;
  for (; i < argv.size(); ++i) options.command.emplace_back(argv[i]);
  // With nothing to run, the usage and status 2 are the answer, and the problems gathered so far
  // are dropped.
  if (options.command.empty()) {
    return app::Answer{"", "quillpost-run: no command given\n" + usageText(), 2};
  }
  // Also true after --timeout=0, which leaves no timeout set.
  if (read.killAfterGiven && !options.timeout) {
    problem("--kill-after", "given without --timeout");
  }
  if (options.lock.when != LockWhen::kNone && !options.monitor) {
    problem("--lock", "needs --monitor, whose slug names the lock");
    // The lock is dropped but the run goes on, as with other problems.
    options.lock = {};
  }
  if (read.schedule || options.scheduleFromTimer) {
    // For "timer" the schedule is left for main to fill in from the timer, or to drop together
    // with the other settings.
    if (read.schedule) read.config.schedule = *read.schedule;
    options.monitorConfig = std::move(read.config);
  } else if (read.refinesSchedule) {
    problem("--schedule", "missing; the monitor's settings are sent only with a schedule");
  }
  // `options` is a reference into `read`, so without the move the result would be a copy.
  return std::move(options);
}

}  // namespace runner
