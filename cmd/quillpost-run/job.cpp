#include "cmd/quillpost-run/job.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "base/subprocess.hpp"
#include "base/unique_fd.hpp"

namespace runner {
namespace {

constexpr std::array kForwarded = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr auto kLingerAfterEnd = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 64 << 10;
// timeout(1)'s status for a command that timed out.
constexpr int kTimedOutStatus = 124;

// The job's start: the runner's standard input, its output joined in a pipe,
// the runner's original signal mask, and at their defaults the signals the
// runner blocks or ignores for itself (SIGPIPE and SIGXFSZ, which quillpost's
// writes turn into errors).
base::SubprocessOptions jobOptions(
    const ForwardedSignals& signals, bool ownGroup,
    const std::vector<std::pair<std::string, std::string>>& variables) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : kForwarded) sigaddset(&defaults, signal);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  return {.input = base::SubprocessOptions::Input::kInherit,
          .output = base::SubprocessOptions::Output::kPipe,
          .defaultSignals = defaults,
          .signalMask = signals.original(),
          .ownProcessGroup = ownGroup,
          .variables = variables};
}

}  // namespace

ForwardedSignals::ForwardedSignals() {
  sigemptyset(&blocked_);
  for (int signal : kForwarded) sigaddset(&blocked_, signal);
  sigaddset(&blocked_, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked_, &original_);
}

bool failed(const JobOutcome& outcome) {
  if (outcome.timedOutAfter) return true;
  return outcome.kind != JobOutcome::Kind::kExited || outcome.code != 0;
}

int exitStatusFor(const JobOutcome& outcome) {
  if (outcome.timedOutAfter) return kTimedOutStatus;
  switch (outcome.kind) {
    case JobOutcome::Kind::kExited:
      return outcome.code;
    case JobOutcome::Kind::kSignaled:
      return 128 + outcome.code;
    case JobOutcome::Kind::kNotStarted:
      return outcome.code == ENOENT ? 127 : 126;
  }
  return 126;
}

JobOutcome runJob(std::span<const std::string> command, const ForwardedSignals& signals,
                  const std::function<void(std::string_view)>& onOutput, const JobLimits& limits,
                  const std::vector<std::pair<std::string, std::string>>& variables) {
  JobOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  const base::UniqueFd signalFd(::signalfd(-1, &signals.blocked(), SFD_CLOEXEC | SFD_NONBLOCK));
  const bool ownGroup = limits.timeout.has_value();
  std::expected<base::Subprocess, base::StartFailure> spawned =
      base::Subprocess::start(command, jobOptions(signals, ownGroup, variables));
  if (!spawned) {
    outcome.code = spawned.error().error;
    outcome.duration = std::chrono::steady_clock::now() - started;
    return outcome;
  }
  base::Subprocess& job = *spawned;
  // The job's group when it leads one, else the job alone.
  const pid_t target = ownGroup ? -job.pid() : job.pid();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> termAt;
  if (limits.timeout) termAt = started + *limits.timeout;
  std::optional<Clock::time_point> killAt;

  bool ended = false;
  std::chrono::steady_clock::time_point endedAt;
  // Left uninitialised: zeroing it would touch all of its pages at every
  // start, and a job that prints little never needs them.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  // A failed wait (the job reaped elsewhere) is taken as no end yet, as a
  // job still running is.
  const auto noteEnd = [&](const base::Result<std::optional<base::ProcessEnd>>& end) {
    if (!end || !*end) return;
    ended = true;
    endedAt = std::chrono::steady_clock::now();
    outcome.duration = endedAt - started;
    outcome.kind = (*end)->kind == base::ProcessEnd::Kind::kSignaled ? JobOutcome::Kind::kSignaled
                                                                     : JobOutcome::Kind::kExited;
    outcome.code = (*end)->code;
  };

  while (job.outputFd() >= 0 || !ended) {
    std::array<pollfd, 2> fds = {pollfd{job.outputFd(), POLLIN, 0},
                                 pollfd{signalFd.get(), POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    if (!ended && termAt && now >= *termAt) {
      ::kill(target, SIGTERM);
      outcome.timedOutAfter = limits.timeout;
      termAt.reset();
      if (limits.killAfter.count() > 0) killAt = now + limits.killAfter;
    }
    if (!ended && killAt && now >= *killAt) {
      ::kill(target, SIGKILL);
      outcome.killedAfterGrace = true;
      killAt.reset();
    }
    if (ended) {
      const auto left = kLingerAfterEnd - (now - endedAt);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (!signalFd) {
      timeout = 100;  // without a signal descriptor, look for the job's end now and then
    }
    if (!ended) {
      for (const std::optional<Clock::time_point>& due : {termAt, killAt}) {
        if (!due) continue;
        const int wait =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    // Without a signal descriptor the job's end is looked for every time.
    bool childChanged = !signalFd;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        childChanged = childChanged || signal == SIGCHLD;
        // A signal from a process (kill, cron, systemd) is passed on; one
        // from the terminal (SI_KERNEL) reached the job's process group
        // already.
        // In a group of its own the job hears the terminal only through us.
        if (signal != SIGCHLD && !ended && (info.ssi_code <= 0 || ownGroup)) {
          ::kill(target, signal);
        }
      }
    }
    if (!ended && childChanged) noteEnd(job.tryWait());
    if (job.outputFd() >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (const std::size_t n = job.readOutput({buffer.get(), kReadSize})) {
        onOutput(std::string_view(buffer.get(), n));
      }
    }
  }
  // Only when poll itself failed: the job is waited for without its output,
  // closed first so that a job writing on is not stuck on a full pipe.
  if (!ended) {
    job.closeOutput();
    const base::Result<base::ProcessEnd> end = job.wait();
    if (end) noteEnd(std::optional<base::ProcessEnd>(*end));
  }
  return outcome;
}

}  // namespace runner
