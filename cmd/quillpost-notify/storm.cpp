#include "cmd/quillpost-notify/storm.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace notify {
namespace {

// True when `last` is at most `window` before `now`. A `last` after `now`
// (the clock was set back) is not recent: the event is then reported.
bool isRecent(const std::optional<absl::Time>& last, absl::Time now, absl::Duration window) {
  return last && *last <= now && now - *last < window;
}

constexpr std::string_view kLastFailureReport = "last-failure-report";
constexpr std::string_view kLastRecoveryReport = "last-recovery-report";
constexpr std::string_view kFolded = "folded";
constexpr std::string_view kAwaitingRecovery = "awaiting-recovery";

// The largest state file read: far more than any state takes.
constexpr std::size_t kMaxStateBytes = 4096;

base::Failure stateFailure(std::string_view op, const std::string& path, int error) {
  return base::Failure(std::string(op) + " " + path + ": " + base::systemText(error),
                       kStateErrorType);
}

// Closes the descriptor, and with it the lock, on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Decision onFailure(StormState& state, absl::Time now, absl::Duration window) {
  const bool recoveredSince = state.lastRecoveryReport && state.lastFailureReport &&
                              *state.lastRecoveryReport >= *state.lastFailureReport;
  if (isRecent(state.lastFailureReport, now, window) && !recoveredSince) {
    ++state.folded;
    return {};
  }
  Decision decision{.report = true,
                    .folded = state.folded,
                    .previousReport = std::max(state.lastFailureReport, state.lastRecoveryReport)};
  state.lastFailureReport = now;
  state.folded = 0;
  state.awaitingRecovery = true;
  return decision;
}

Decision onSuccess(StormState& state, absl::Time now, absl::Duration window) {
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
    window = absl::InfiniteDuration();
  }
  if (window < absl::ZeroDuration() || window == absl::InfiniteDuration()) {
    return std::unexpected(base::Failure("invalid window " + std::string(text) +
                                         ": give a duration such as 10m or 30s"));
  }
  return window;
}

base::Result<Decision> updateStateFile(const std::string& path,
                                       const std::function<Decision(StormState&)>& decide) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(stateFailure("open", directory, errno));
    }
  }
  Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return std::unexpected(stateFailure("open", path, errno));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(stateFailure("lock", path, errno));
  }

  std::string text(kMaxStateBytes, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n =
        ::pread(file.get(), text.data() + size, text.size() - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(stateFailure("read", path, errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);

  StormState state = parseState(text);
  const Decision decision = decide(state);
  const std::string written = formatState(state);
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(stateFailure("write", path, errno));
  std::size_t done = 0;
  while (done < written.size()) {
    const ssize_t n = ::pwrite(file.get(), written.data() + done, written.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(stateFailure("write", path, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return decision;
}

}  // namespace notify
