#include "cmd/quillpost-notify/sections.hpp"

#include <absl/time/time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "cmd/quillpost-notify/command.hpp"

namespace notify {
namespace {

// How often, and how far apart, an empty log is read again.
constexpr int kLogRetries = 10;
constexpr std::chrono::milliseconds kLogRetryPause{200};

std::vector<std::string> withManager(Manager manager, std::vector<std::string> argv) {
  if (manager == Manager::kUser) argv.insert(argv.begin() + 1, "--user");
  return argv;
}

// "$ COMMAND\n", the output `collect` gathers and a note on how it ended.
std::string section(const std::vector<std::string>& argv, LogTail& output, int quietStatus) {
  std::string text = "$ " + base::shellCommandLine(argv) + "\n";
  const base::Result<int> status =
      runCommand(argv, [&](std::string_view line) { output.add(line); });
  text += output.text();
  if (!status) {
    text += "(" + status.error().message() + ")\n";
  } else if (*status != 0 && *status != quietStatus) {
    text += "(" + argv[0] + " exited with status " + std::to_string(*status) + ")\n";
  }
  return text;
}

// When the system unit's last run began (runStartCommand), or "" when
// systemctl cannot tell.
std::string readRunStart(const std::string& unit) {
  std::string start;
  const base::Result<int> status =
      runCommand(runStartCommand(Manager::kSystem, unit), [&](std::string_view line) {
        if (start.empty()) start = line;
      });
  if (!status || *status != 0) return "";
  return start;
}

// When the run began, from runStartCommand's answer; nothing when it is not
// such a time.
std::optional<absl::Time> parseRunStart(const std::string& text) {
  absl::Time time;
  std::string error;
  if (!absl::ParseTime("%a %Y-%m-%d %H:%M:%E*S UTC", text, absl::UTCTimeZone(), &time, &error)) {
    return std::nullopt;
  }
  return time;
}

// A field of journalctl's JSON form: a string, or an array of bytes for a
// value that is not text; nothing when absent.
std::optional<std::string> jsonField(const nlohmann::json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return std::nullopt;
  std::string bytes;
  for (const nlohmann::json& byte : *it) {
    if (!byte.is_number_unsigned()) return std::nullopt;
    bytes += static_cast<char>(byte.get<unsigned>());
  }
  return bytes;
}

// How much earlier than the run's start time a line of the run may be stored.
constexpr absl::Duration kEarliestLine = absl::Seconds(10);

}  // namespace

std::optional<std::string> runLine(std::string_view jsonLine, const std::string& id,
                                   absl::Time began, const absl::TimeZone& zone) {
  const nlohmann::json entry = nlohmann::json::parse(jsonLine, nullptr, false);
  if (!entry.is_object()) return std::nullopt;
  const std::optional<std::string> run = jsonField(entry, "_SYSTEMD_INVOCATION_ID");
  const std::optional<std::string> micros = jsonField(entry, "__REALTIME_TIMESTAMP");
  std::optional<std::uint64_t> stamp;
  if (micros) stamp = base::parseWholeNumber(*micros, INT64_MAX);
  if (!stamp) return std::nullopt;
  const absl::Time at = absl::FromUnixMicros(static_cast<std::int64_t>(*stamp));
  if (run ? *run != id : at < began) return std::nullopt;
  std::string line = base::formatRfc3339(at, zone, base::Fraction::kNone);
  line += ' ' + jsonField(entry, "_HOSTNAME").value_or("localhost") + ' ';
  line += jsonField(entry, "SYSLOG_IDENTIFIER").value_or(jsonField(entry, "_COMM").value_or(""));
  if (const std::optional<std::string> pid = jsonField(entry, "_PID")) line += '[' + *pid + ']';
  // A message that is not text shows its size, as journalctl shows it.
  const auto message = entry.find("MESSAGE");
  const std::optional<std::string> text = jsonField(entry, "MESSAGE");
  if (message != entry.end() && !message->is_string() && text) {
    line += ": [" + std::to_string(text->size()) + "B blob data]";
  } else {
    line += ": " + text.value_or("");
  }
  return line;
}

std::vector<std::string> showCommand(Manager manager, const std::string& unit) {
  return withManager(manager, {"systemctl", "show",
                               "--property=Result,ExecMainCode,ExecMainStatus,InvocationID,"
                               "NRestarts,ExecMainStartTimestamp,ExecMainExitTimestamp,"
                               "StateChangeTimestamp",
                               "--", unit});
}

std::vector<std::string> runStartCommand(Manager manager, const std::string& unit) {
  return withManager(manager, {"systemctl", "show", "--timestamp=us+utc",
                               "--property=InactiveExitTimestamp", "--value", "--", unit});
}

std::vector<std::string> runLogCommand(Manager manager, const std::string& unit,
                                       const std::string& invocationId,
                                       const std::string& runStart) {
  std::vector<std::string> argv{"journalctl", "_SYSTEMD_INVOCATION_ID=" + invocationId};
  if (manager == Manager::kSystem && !runStart.empty()) {
    // Runs of one unit never overlap: its processes' lines since the run
    // began are the run's, with the ID or without it. The start is exact to
    // the microsecond, so an earlier run's lines of the same second stay out.
    argv.insert(argv.end(), {"+", "_SYSTEMD_UNIT=" + unit, "--since=" + runStart});
  }
  argv.insert(argv.end(), {"-o", "short-iso", "--no-pager", "-q"});
  return withManager(manager, std::move(argv));
}

std::vector<std::string> unitLogCommand(Manager manager, const std::string& unit,
                                        const std::string& since) {
  std::vector<std::string> argv{"journalctl", "-u", unit};
  if (!since.empty()) argv.push_back("--since=" + since);
  argv.insert(argv.end(),
              {"-n", std::to_string(kMaxLogLines), "-o", "short-iso", "--no-pager", "-q"});
  return withManager(manager, std::move(argv));
}

std::vector<std::string> statusCommand(Manager manager, const std::string& unit) {
  return withManager(manager,
                     {"systemctl", "status", "--full", "--no-pager", "--lines=0", "--", unit});
}

UnitProperties readUnitProperties(Manager manager, const std::string& unit) {
  UnitProperties properties;
  const base::Result<int> status =
      runCommand(showCommand(manager, unit),
                 [&](std::string_view line) { addPropertyLine(properties, line); });
  if (!status || *status != 0) return {};
  return properties;
}

std::string logSection(Manager manager, const std::string& unit, const std::string& invocationId,
                       const std::string& since, const absl::TimeZone& zone) {
  const std::string id = isInvocationId(invocationId) ? invocationId : std::string();
  if (manager == Manager::kSystem) {
    // The run's last lines may still be on their way through journald: have
    // it store what it received. Only root may ask, and silence is fine.
    const std::vector<std::string> sync{"journalctl", "--sync"};
    (void)runCommand(sync, [](std::string_view) {});
  }
  LogTail tail(kMaxLogLines, kMaxLogBytes);
  std::string text;
  const std::string runStart = manager == Manager::kSystem ? readRunStart(unit) : "";
  const std::optional<absl::Time> began = parseRunStart(runStart);
  if (!id.empty() && began) {
    // The lines runLogCommand shows, read in journalctl's JSON form from a
    // little before the run's start, so that a line that carries the run's
    // ID is never cut by the time the manager took.
    const std::vector<std::string> shown = runLogCommand(manager, unit, id, runStart);
    const std::vector<std::string> query{
        "journalctl",
        "_SYSTEMD_INVOCATION_ID=" + id,
        "+",
        "_SYSTEMD_UNIT=" + unit,
        "--since=@" + std::to_string(absl::ToUnixSeconds(*began - kEarliestLine)),
        "-o",
        "json",
        "--all",
        "--no-pager",
        "-q"};
    for (int attempt = 0; attempt <= kLogRetries && tail.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kLogRetryPause);
      tail = LogTail(kMaxLogLines, kMaxLogBytes);
      text = "$ " + base::shellCommandLine(shown) + "\n";
      const base::Result<int> status = runCommand(query, [&](std::string_view json) {
        if (std::optional<std::string> line = runLine(json, id, *began, zone)) tail.add(*line);
      });
      text += tail.text();
      if (!status) {
        text += "(" + status.error().message() + ")\n";
      } else if (*status != 0) {
        text += "(journalctl exited with status " + std::to_string(*status) + ")\n";
      }
    }
    if (!tail.empty()) return text;
  } else if (!id.empty()) {
    const std::vector<std::string> command = runLogCommand(manager, unit, id, runStart);
    text = section(command, tail, 0);
    // A user cannot have journald store what it received (--sync is root's):
    // the run's lines may come a moment after the handler started.
    for (int retry = 0; tail.empty() && retry < kLogRetries; ++retry) {
      std::this_thread::sleep_for(kLogRetryPause);
      tail = LogTail(kMaxLogLines, kMaxLogBytes);
      text = section(command, tail, 0);
    }
    if (!tail.empty()) return text;
  }
  // No line carries the run's ID (for a user's unit, journald stores a line
  // without it when the process has exited before its output was read): the
  // unit's lines since its main process started.
  tail = LogTail(kMaxLogLines, kMaxLogBytes);
  text = section(unitLogCommand(manager, unit, since), tail, 0);
  if (tail.empty()) text += "(no lines)\n";
  text.insert(0, !since.empty() ? "(No line carries the run's invocation ID: these are the unit's "
                                  "lines since its main process started.)\n"
                                : "(The run's invocation ID is not known: these are the unit's "
                                  "last lines, earlier runs included.)\n");
  return text;
}

std::string statusSection(Manager manager, const std::string& unit) {
  LogTail output(kMaxLogLines, kMaxLogBytes);
  return section(statusCommand(manager, unit), output, 3);
}

}  // namespace notify
