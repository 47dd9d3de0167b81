/*
 * Decides whether a unit's failure or recovery is reported, from a small state kept as key=value
 * text. updateStateFile() parses that state, lets the caller's function change it and formats it
 * back, all inside one updateLocked() call. onFailure() and onSuccess() do no I/O and take the
 * time as an argument. A report from either uses up the folded count, and awaitingRecovery links
 * them: a failure report sets it, a recovery report clears it.
 */
#include "cmd/quillpost-notify/storm.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace notify {
namespace {

// True when `last` is at most `window` before `now`. A `last` after `now`
// (the clock was set back) is not recent: the event is then reported.
bool isRecent(const std::optional<absl::Time>& last, absl::Time now, absl::Duration window) {
  // Strictly less: an event exactly `window` old is no longer recent, and a zero window folds
  // nothing.
  return last && *last <= now && now - *last < window;
}

constexpr std::string_view kLastFailureReport = "last-failure-report";
constexpr std::string_view kLastRecoveryReport = "last-recovery-report";
constexpr std::string_view kFolded = "folded";
constexpr std::string_view kAwaitingRecovery = "awaiting-recovery";

// The largest state file read: far more than any state takes.
constexpr std::size_t kMaxStateBytes = 4096;

}  // namespace

Decision onFailure(StormState& state, absl::Time now, absl::Duration window) {
  // Equal times count as recovered: the file keeps whole seconds, so a recovery reported in the
  // same second as its failure reads back equal.
  const bool recoveredSince = state.lastRecoveryReport && state.lastFailureReport &&
                              *state.lastRecoveryReport >= *state.lastFailureReport;
  if (isRecent(state.lastFailureReport, now, window) && !recoveredSince) {
    ++state.folded;
    return {};
  }
  // Built before the state is overwritten. With a 10m window, failures at minutes 0, 2, 5 and 11
  // give reports at 0 and 11, the second with folded 2. An empty optional orders below any time,
  // so std::max prefers a report that exists.
  Decision decision{.report = true,
                    .folded = state.folded,
                    .previousReport = std::max(state.lastFailureReport, state.lastRecoveryReport)};
  state.lastFailureReport = now;
  state.folded = 0;
  state.awaitingRecovery = true;
  return decision;
}

Decision onSuccess(StormState& state, absl::Time now, absl::Duration window) {
  // A recovery held back by the window leaves awaitingRecovery and the folded count alone, so a
  // later success can still report it.
  if (!state.awaitingRecovery || isRecent(state.lastRecoveryReport, now, window)) return {};
  Decision decision{
      .report = true, .folded = state.folded, .previousReport = state.lastFailureReport};
  state.lastRecoveryReport = now;
  state.folded = 0;
  state.awaitingRecovery = false;
  return decision;
}

std::string formatState(const StormState& state) {
  std::string text;
  auto addTime = [&](std::string_view key, const std::optional<absl::Time>& time) {
    // A missing time gets no line, which parseState() reads back as unset.
    if (time) text += std::string(key) + "=" + std::to_string(absl::ToUnixSeconds(*time)) + "\n";
  };
  addTime(kLastFailureReport, state.lastFailureReport);
  addTime(kLastRecoveryReport, state.lastRecoveryReport);
  text += std::string(kFolded) + "=" + std::to_string(state.folded) + "\n";
  text += std::string(kAwaitingRecovery) + "=" + (state.awaitingRecovery ? "1" : "0") + "\n";
  return text;
}

StormState parseState(std::string_view text) {
  StormState state;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::optional<std::int64_t> value = base::parseInteger(line.substr(equals + 1));
    if (!value) continue;
    if (key == kLastFailureReport) {
      state.lastFailureReport = absl::FromUnixSeconds(*value);
    } else if (key == kLastRecoveryReport) {
      state.lastRecoveryReport = absl::FromUnixSeconds(*value);
    } else if (key == kFolded && *value >= 0 && *value < (1 << 30)) {
      // The bound keeps the cast within int and leaves onFailure() room to count on; a value
      // outside it is ignored.
      state.folded = static_cast<int>(*value);
    } else if (key == kAwaitingRecovery) {
      state.awaitingRecovery = *value != 0;
    }
  }
  return state;
}

base::Result<absl::Duration> parseWindow(std::string_view text) {
  absl::Duration window;
  if (const std::optional<std::int64_t> seconds = base::parseInteger(text)) {
    window = absl::Seconds(*seconds);
  } else if (!absl::ParseDuration(std::string(text), &window)) {
    // Infinity stands for unreadable text, so the check below refuses it together with "inf",
    // which ParseDuration accepts.
    window = absl::InfiniteDuration();
  }
  if (window < absl::ZeroDuration() || window == absl::InfiniteDuration()) {
    return std::unexpected(base::Failure("invalid window " + std::string(text) +
                                         ": give a duration such as 10m or 30s"));
  }
  return window;
}

base::Result<Decision> updateStateFile(const base::FileSystem& files, const std::string& path,
                                       const std::function<Decision(StormState&)>& decide) {
  Decision decision;
  const base::Result<std::string> written =
      files.updateLocked(path, kMaxStateBytes, [&](std::string_view current) {
        StormState state = parseState(current);
        // The callback has to return the new text, so the decision leaves through the captured
        // variable.
        decision = decide(state);
        return formatState(state);
      });
  // The text stays the file system's; the label is this module's.
  if (!written) return std::unexpected(base::Failure::wrap("", written.error(), kStateErrorType));
  return decision;
}

}  // namespace notify
