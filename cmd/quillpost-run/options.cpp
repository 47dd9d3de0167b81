#include "cmd/quillpost-run/options.hpp"

#include <charconv>
#include <string_view>

#include "base/text.hpp"

namespace runner {
namespace {

using Schedule = std::variant<reporting::CrontabSchedule, reporting::IntervalSchedule>;

// A whole number from 0 to `max`, or nothing.
std::optional<long long> readNumber(std::string_view text, long long max) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// A size in bytes, with an optional K, M or G (powers of 1024).
std::optional<std::size_t> readSize(std::string_view text) {
  long long unit = 1;
  if (!text.empty()) {
    switch (base::asciiUpper(text.back())) {
      case 'K':
        unit = 1LL << 10;
        break;
      case 'M':
        unit = 1LL << 20;
        break;
      case 'G':
        unit = 1LL << 30;
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const std::optional<long long> number = readNumber(text, (1LL << 40) / unit);
  if (!number) return std::nullopt;
  return static_cast<std::size_t>(*number * unit);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// The options that take a value.
constexpr std::string_view kValued[] = {
    "--monitor",   "--schedule",          "--checkin-margin",     "--max-runtime",
    "--timezone",  "--failure-threshold", "--recovery-threshold", "--entry",
    "--max-output"};

bool takesValue(std::string_view name) {
  for (std::string_view valued : kValued)
    if (name == valued) return true;
  return false;
}

}  // namespace

const char* const kUsage =
    "Usage: quillpost-run [OPTION...] [--] COMMAND [ARG...]\n"
    "Runs COMMAND, keeps its output as one journal entry and reports the run to\n"
    "Sentry's cron monitors when a DSN is configured. The exit status is the job's.\n"
    "\n"
    "  --monitor SLUG             the monitor's slug (default: from the command)\n"
    "  --schedule SCHEDULE        create or update the monitor: crontab fields,\n"
    "                             @daily and the like, or 'every N UNIT'\n"
    "  --checkin-margin MINUTES   how late a run may start (with --schedule)\n"
    "  --max-runtime MINUTES      how long a run may take (with --schedule)\n"
    "  --timezone ZONE            the crontab's time zone (with --schedule)\n"
    "  --failure-threshold N      failed runs in a row before an issue (with --schedule)\n"
    "  --recovery-threshold N     good runs in a row that resolve it (with --schedule)\n"
    "  --entry WHEN               write the journal entry: output (default: when the\n"
    "                             job failed or printed something), always, failure, never\n"
    "  --pass-output              also pass the job's output through to standard output\n"
    "  --max-output BYTES         output kept beyond which the middle is dropped\n"
    "                             (K, M, G suffixes; default 16M)\n"
    "  --help, --version\n";

std::variant<Schedule, std::string> readSchedule(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  static constexpr std::pair<std::string_view, std::string_view> kNicknames[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"}};
  if (parts.size() == 1) {
    for (const auto& [nickname, fields] : kNicknames) {
      if (parts[0] == nickname) return Schedule(reporting::CrontabSchedule{std::string(fields)});
    }
  }
  if (parts.size() == 3 && parts[0] == "every") {
    const std::optional<long long> value = readNumber(parts[1], 1000000);
    std::string unit(parts[2]);
    if (unit.ends_with('s')) unit.pop_back();
    static constexpr std::string_view kUnits[] = {"minute", "hour", "day", "week", "month", "year"};
    bool known = false;
    for (std::string_view u : kUnits) known = known || unit == u;
    if (!value || *value == 0) return std::string("the interval must be a whole number above 0");
    if (!known) return std::string("the unit must be minute, hour, day, week, month or year");
    return Schedule(reporting::IntervalSchedule{static_cast<int>(*value), unit});
  }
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
  std::string expression;
  for (std::string_view part : parts) {
    if (!expression.empty()) expression += ' ';
    expression += part;
  }
  return Schedule(reporting::CrontabSchedule{expression});
}

std::variant<RunnerOptions, app::Answer> readRunnerOptions(std::span<char* const> argv,
                                                           std::string_view version) {
  RunnerOptions options;
  std::optional<Schedule> schedule;
  reporting::MonitorConfig config;
  bool refinesSchedule = false;
  const auto problem = [&](std::string_view option, std::string_view text) {
    options.problems.push_back(std::string(option) + ": " + std::string(text));
  };
  const auto minutes = [&](std::string_view option, std::string_view value,
                           std::optional<int>& into) {
    refinesSchedule = true;
    if (const std::optional<long long> n = readNumber(value, 1000000)) {
      into = static_cast<int>(*n);
    } else {
      problem(option, "expected a whole number, got \"" + std::string(value) + "\"");
    }
  };

  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (!word.starts_with("--")) break;
    if (word == "--help") return app::Answer{kUsage, "", 0};
    if (word == "--version")
      return app::Answer{"quillpost-run " + std::string(version) + "\n", "", 0};
    if (word == "--pass-output") {
      options.passOutput = true;
      continue;
    }
    std::string_view name = word;
    std::optional<std::string_view> value;
    if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
    }
    if (!takesValue(name)) {
      problem(name, "unknown option");
      continue;
    }
    if (!value) {
      if (i + 1 == argv.size()) {
        problem(name, "needs a value");
        continue;
      }
      value = argv[++i];
    }
    if (name == "--monitor") {
      if (value->empty()) {
        problem(name, "the slug is empty");
      } else {
        options.monitor = std::string(*value);
      }
    } else if (name == "--schedule") {
      std::variant<Schedule, std::string> read = readSchedule(*value);
      if (auto* text = std::get_if<std::string>(&read)) {
        problem(name, *text);
      } else {
        schedule = std::get<Schedule>(read);
      }
    } else if (name == "--checkin-margin") {
      minutes(name, *value, config.checkinMarginMinutes);
    } else if (name == "--max-runtime") {
      minutes(name, *value, config.maxRuntimeMinutes);
    } else if (name == "--failure-threshold") {
      minutes(name, *value, config.failureIssueThreshold);
    } else if (name == "--recovery-threshold") {
      minutes(name, *value, config.recoveryThreshold);
    } else if (name == "--timezone") {
      refinesSchedule = true;
      config.timezone = std::string(*value);
    } else if (name == "--entry") {
      if (*value == "output") {
        options.entry = EntryWhen::kOutputOrFailure;
      } else if (*value == "always") {
        options.entry = EntryWhen::kAlways;
      } else if (*value == "failure") {
        options.entry = EntryWhen::kFailure;
      } else if (*value == "never") {
        options.entry = EntryWhen::kNever;
      } else {
        problem(name,
                "expected output, always, failure or never, got \"" + std::string(*value) + "\"");
      }
    } else if (name == "--max-output") {
      if (const std::optional<std::size_t> size = readSize(*value)) {
        options.maxOutput = *size;
      } else {
        problem(name, "expected a size in bytes, got \"" + std::string(*value) + "\"");
      }
    }
  }
  for (; i < argv.size(); ++i) options.command.emplace_back(argv[i]);
  if (options.command.empty()) {
    return app::Answer{"", std::string("quillpost-run: no command given\n") + kUsage, 2};
  }
  if (schedule) {
    config.schedule = *schedule;
    options.monitorConfig = std::move(config);
  } else if (refinesSchedule) {
    options.problems.push_back(
        "--schedule: missing; the monitor's settings are sent only with a schedule");
  }
  return options;
}

}  // namespace runner
