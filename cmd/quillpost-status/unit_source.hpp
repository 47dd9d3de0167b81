// The status view's one door to the service manager: the timer units it has
// loaded, with the service each triggers, and the state of any one unit. The
// real source asks systemd over D-Bus (libsystemd's sd-bus, the manager's
// org.freedesktop.systemd1 interfaces); tests pass an in-memory one
// (tests/cmd/quillpost-status/memory_units.hpp).
//
//   auto units = status::openSystemManager();
//   if (*units) { auto timers = (**units).timers(); auto cron =
//   (**units).unitState("cron.service"); }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"

namespace status {

// The type name of the manager's failures.
inline constexpr std::string_view kManagerErrorType = "status::ManagerError";

// How the manager holds a unit: LoadState ("loaded", "not-found",
// "bad-setting", "error", "masked"), ActiveState ("active", "inactive",
// "failed", ...), UnitFileState ("enabled", "disabled", "static", ... or ""),
// and whether its conditions failed when it was last started
// (ConditionResult false with a ConditionTimestamp).
struct UnitState {
  std::string loadState;
  std::string activeState;
  std::string unitFileState;
  bool conditionFailed = false;
};

// A service's last run as the manager keeps it: Result ("success",
// "exit-code", "signal", "timeout", "core-dump", ...), ExecMainCode (the
// waitid code: 1 exited, 2 killed, 3 dumped; 0 when it never ran),
// ExecMainStatus (the exit status or the signal) and when its main process
// started and exited (ExecMainStartTimestamp, ExecMainExitTimestamp).
struct ServiceRun {
  std::string result;
  int code = 0;
  int status = 0;
  std::optional<absl::Time> started;
  std::optional<absl::Time> exited;
};

// One timer unit: its name ("backup.timer"), state, the service it triggers
// (Unit), its triggers as the manager lists them (TimersCalendar: the
// setting and its normalized calendar; TimersMonotonic: the setting, as
// "OnUnitActiveUSec", and its span), its next elapse (the earlier of
// NextElapseUSecRealtime and NextElapseUSecMonotonic, the latter read on the
// wall clock), its last trigger (LastTriggerUSec), and its service's last run.
struct TimerUnit {
  std::string name;
  UnitState state;
  std::string service;
  std::vector<std::pair<std::string, std::string>> calendars;
  std::vector<std::pair<std::string, absl::Duration>> spans;
  std::optional<absl::Time> nextElapse;
  std::optional<absl::Time> lastTrigger;
  ServiceRun serviceRun;
};

class UnitSource {
 public:
  virtual ~UnitSource() = default;
  // The timer units the manager has loaded (those that failed to load
  // among them: an enabled timer is referenced, so loaded), sorted by name.
  // Fails with the source's own texts (see openSystemManager).
  [[nodiscard]] virtual base::Result<std::vector<TimerUnit>> timers() = 0;
  // The state of unit `name` ("cron.service"); a unit the machine lacks is
  // "not-found". Fails as timers does.
  [[nodiscard]] virtual base::Result<UnitState> unitState(const std::string& name) = 0;
};

// The system's service manager, over the system bus, or as root over the
// manager's own socket when there is no bus. Nothing (a null pointer) when
// this machine has neither, or a bus where systemd is not: no manager runs
// here (a container, a chroot), and there are no timers to show. Fails with "connect to the service
// manager: REASON"; its members with "ask the service manager for WHAT:
// REASON".
[[nodiscard]] base::Result<std::unique_ptr<UnitSource>> openSystemManager();

}  // namespace status
