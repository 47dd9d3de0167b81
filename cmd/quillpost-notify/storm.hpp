// The storm window: which failures and recoveries of a unit get a report.
//
// A unit that fails again while its last failure report is younger than the
// window gets no new report; the failure is counted, and the next failure
// report after the window says how many were folded into it. A recovery (the
// unit succeeding after a failure report) is reported once per failure
// report, and at most once a window. A failure right after a recovery report
// is reported even inside the window, so that the last report never says
// "recovered" of a unit that failed again; after that, failures fold again.
// So in one window a unit gets at most two failure reports and one recovery
// report.
//
// The state of each unit lives in one small file under /run (lost at reboot,
// which starts every unit afresh), read, decided on and written back under an
// exclusive flock, so that handlers running at once (two units failing in the
// same second, one unit failing twice) each see the other's outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "base/file_system.hpp"

namespace notify {

// The window when QUILLPOST_NOTIFY_WINDOW does not set one.
inline constexpr absl::Duration kDefaultWindow = absl::Minutes(10);

// The type name of the state file's failures.
inline constexpr std::string_view kStateErrorType = "notify::StateError";

struct StormState {
  std::optional<absl::Time> lastFailureReport;
  std::optional<absl::Time> lastRecoveryReport;
  int folded = 0;                 // failures since the last report that got none of their own
  bool awaitingRecovery = false;  // a failure report went out, and no recovery report since

  bool operator==(const StormState&) const = default;
};

// What one event comes to.
struct Decision {
  bool report = false;
  // Failures that got no report of their own and are told by this report.
  int folded = 0;
  // The report before this one, which the folded failures followed.
  std::optional<absl::Time> previousReport;
};

// A failure at `now`: reported unless the last failure report is younger than
// `window` and no recovery was reported since; otherwise counted in `state`.
Decision onFailure(StormState& state, absl::Time now, absl::Duration window);

// A success at `now`: reported when a failure report is awaiting its recovery
// and the last recovery report is not younger than `window`; nothing otherwise.
Decision onSuccess(StormState& state, absl::Time now, absl::Duration window);

// The state file's text: "key=value" lines, times in seconds since the epoch.
std::string formatState(const StormState& state);
// The state a file's text holds; a line it cannot read is left out, so a
// garbled file gives a fresh state (and the next event a report).
StormState parseState(std::string_view text);

// A window as QUILLPOST_NOTIFY_WINDOW gives it: a duration such as "10m",
// "30s", "1h30m" or "0" (no window), or a number of seconds. Fails with
// "invalid window TEXT: give a duration such as 10m or 30s" otherwise, for a
// negative duration too.
[[nodiscard]] base::Result<absl::Duration> parseWindow(std::string_view text);

// Opens (creating it, mode 0600, and its directory, mode 0700) the state file
// `path` through `files`, takes an exclusive flock on it, reads it, applies
// `decide` and writes the state back before the lock goes
// (FileSystem::updateLocked). Returns what `decide` returned. Fails, the
// decision dropped, with "open PATH: ...", "lock PATH: ...", "read PATH: ..."
// or "write PATH: ...".
[[nodiscard]] base::Result<Decision> updateStateFile(
    const base::FileSystem& files, const std::string& path,
    const std::function<Decision(StormState&)>& decide);

}  // namespace notify
