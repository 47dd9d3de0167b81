// The parts of a report that come from systemd: the unit's properties, the
// failed run's log lines and the unit's status, each read by running
// systemctl or journalctl (for a user unit with --user) through runCommand,
// never through a shell.
#pragma once

#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillpost-notify/report.hpp"

namespace notify {

// The log lines a report keeps at most: the newest of the run.
inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr std::size_t kMaxLogBytes = 64 * 1024;

// Which manager runs the unit: the system's, or the calling user's.
enum class Manager { kSystem, kUser };

// The command lines the sections run, for showing and for tests.
std::vector<std::string> showCommand(Manager manager, const std::string& unit);
// When the unit's last run began (it left the inactive state), to the
// microsecond, in UTC: "Tue 2026-12-15 10:00:00.123456 UTC".
std::vector<std::string> runStartCommand(Manager manager, const std::string& unit);
// The lines of the run `invocationId`. For the system's manager with
// `runStart` (runStartCommand's answer), also the lines of the unit's own
// processes since the run began: journald takes a line's invocation ID from
// the unit's control group when it first reads the process's output, and a
// process that has exited by then (often, on a busy machine) has its lines
// stored without it, though with _SYSTEMD_UNIT.
std::vector<std::string> runLogCommand(Manager manager, const std::string& unit,
                                       const std::string& invocationId,
                                       const std::string& runStart);
// The unit's last lines, since `since` (a time as systemctl show writes it)
// when given.
std::vector<std::string> unitLogCommand(Manager manager, const std::string& unit,
                                        const std::string& since);
std::vector<std::string> statusCommand(Manager manager, const std::string& unit);

// The unit's properties that a report uses (Result, ExecMainCode,
// ExecMainStatus, InvocationID, NRestarts and timestamps); none when systemctl
// cannot answer.
UnitProperties readUnitProperties(Manager manager, const std::string& unit);

// One entry of journalctl's JSON form (one line of `-o json`) as a line of the
// run whose ID is `id` and which began at `began`, written as journalctl's
// short-iso form writes it, its time in `zone` ("2026-12-15T10:00:01+00:00
// host sh[42]: text"); nothing when the entry is not the run's: it carries
// another ID, or none and is older than `began` (journald stores a line
// without the ID when it reads it after its process has exited), or it is not
// an entry. A line that carries the ID counts whatever its time: the manager
// takes the run's start time after it has started the run's first process.
std::optional<std::string> runLine(std::string_view jsonLine, const std::string& id,
                                   absl::Time began, const absl::TimeZone& zone);

// "$ COMMAND" and its output, bounded: the lines of the run `invocationId`
// (runLogCommand; for the system's manager, after journald was asked to store
// what it received, the run's start read first). An empty log is read again
// for up to two seconds, since the run's last lines may still be on their way
// into the journal. When the ID is not valid, or no line carries it, the
// unit's lines since `since` (the main process's start as systemctl show
// writes it; without it, the unit's last lines, earlier runs included), after
// a line that says so. Notes when the command could not run or failed.
// For the system's manager the run's lines are read in journalctl's JSON form
// and written as its short-iso form writes them, times in `zone`: a line that
// carries the run's ID counts whatever its time (the manager takes the run's
// start time only after starting its first process), a line of the unit
// without an ID from the run's start on, and a line of another run never.
std::string logSection(Manager manager, const std::string& unit, const std::string& invocationId,
                       const std::string& since, const absl::TimeZone& zone);

// "$ COMMAND" and the output of `systemctl status --full --no-pager
// --lines=0`, with a note when it could not run or exited with a status other
// than 0 or 3 (3: the unit is not active, as a failed one is not).
std::string statusSection(Manager manager, const std::string& unit);

}  // namespace notify
