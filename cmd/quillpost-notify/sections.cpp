#include "cmd/quillpost-notify/sections.hpp"

#include <chrono>
#include <thread>

#include "base/quote.hpp"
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

}  // namespace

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
                       const std::string& since) {
  const std::string id = isInvocationId(invocationId) ? invocationId : std::string();
  if (manager == Manager::kSystem) {
    // The run's last lines may still be on their way through journald: have
    // it store what it received. Only root may ask, and silence is fine.
    const std::vector<std::string> sync{"journalctl", "--sync"};
    (void)runCommand(sync, [](std::string_view) {});
  }
  LogTail tail(kMaxLogLines, kMaxLogBytes);
  std::string text;
  if (!id.empty()) {
    const std::vector<std::string> command =
        runLogCommand(manager, unit, id, manager == Manager::kSystem ? readRunStart(unit) : "");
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
