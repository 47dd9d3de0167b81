#include "cmd/quillpost-run/job.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

// The job's start: the runner's standard input, its output joined in a pipe,
// the runner's original signal mask, and at their defaults the signals the
// runner blocks or ignores for itself (SIGPIPE and SIGXFSZ, which quillpost's
// writes turn into errors).
base::SubprocessOptions jobOptions(const ForwardedSignals& signals) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : kForwarded) sigaddset(&defaults, signal);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  return {.input = base::SubprocessOptions::Input::kInherit,
          .output = base::SubprocessOptions::Output::kPipe,
          .defaultSignals = defaults,
          .signalMask = signals.original()};
}

}  // namespace

ForwardedSignals::ForwardedSignals() {
  sigemptyset(&blocked_);
  for (int signal : kForwarded) sigaddset(&blocked_, signal);
  sigaddset(&blocked_, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked_, &original_);
}

bool failed(const JobOutcome& outcome) {
  return outcome.kind != JobOutcome::Kind::kExited || outcome.code != 0;
}

int exitStatusFor(const JobOutcome& outcome) {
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
                  const std::function<void(std::string_view)>& onOutput) {
  JobOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  const base::UniqueFd signalFd(::signalfd(-1, &signals.blocked(), SFD_CLOEXEC | SFD_NONBLOCK));
  std::expected<base::Subprocess, base::StartFailure> spawned =
      base::Subprocess::start(command, jobOptions(signals));
  if (!spawned) {
    outcome.code = spawned.error().error;
    outcome.duration = std::chrono::steady_clock::now() - started;
    return outcome;
  }
  base::Subprocess& job = *spawned;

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
    if (ended) {
      const auto left = kLingerAfterEnd - (std::chrono::steady_clock::now() - endedAt);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (!signalFd) {
      timeout = 100;  // without a signal descriptor, look for the job's end now and then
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
        if (signal != SIGCHLD && !ended && info.ssi_code <= 0) ::kill(job.pid(), signal);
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
