#include "cmd/quillpost-run/job.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

extern char** environ;

namespace runner {
namespace {

constexpr std::array kForwarded = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr auto kLingerAfterEnd = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 64 << 10;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.code = errno;
    return outcome;
  }
  int readFd = pipeFds[0];
  int writeFd = pipeFds[1];
  int signalFd = ::signalfd(-1, &signals.blocked(), SFD_CLOEXEC | SFD_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : kForwarded) sigaddset(&defaults, signal);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &signals.original());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(writeFd);
  if (spawned != 0) {
    outcome.code = spawned;
    outcome.duration = std::chrono::steady_clock::now() - started;
    closeFd(readFd);
    closeFd(signalFd);
    return outcome;
  }

  bool ended = false;
  std::chrono::steady_clock::time_point endedAt;
  // Left uninitialised: zeroing it would touch all of its pages at every
  // start, and a job that prints little never needs them.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  const auto reap = [&](int options) {
    int status = 0;
    if (::waitpid(pid, &status, options) != pid) return;
    ended = true;
    endedAt = std::chrono::steady_clock::now();
    outcome.duration = endedAt - started;
    if (WIFSIGNALED(status)) {
      outcome.kind = JobOutcome::Kind::kSignaled;
      outcome.code = WTERMSIG(status);
    } else {
      outcome.kind = JobOutcome::Kind::kExited;
      outcome.code = WEXITSTATUS(status);
    }
  };

  while (readFd >= 0 || !ended) {
    std::array<pollfd, 2> fds = {pollfd{readFd, POLLIN, 0}, pollfd{signalFd, POLLIN, 0}};
    int timeout = -1;
    if (ended) {
      const auto left = kLingerAfterEnd - (std::chrono::steady_clock::now() - endedAt);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (signalFd < 0) {
      timeout = 100;  // without a signal descriptor, look for the job's end now and then
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    // Without a signal descriptor the job's end is looked for every time.
    bool childChanged = signalFd < 0;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        childChanged = childChanged || signal == SIGCHLD;
        // A signal from a process (kill, cron, systemd) is passed on; one
        // from the terminal (SI_KERNEL) reached the job's process group
        // already.
        if (signal != SIGCHLD && !ended && info.ssi_code <= 0) ::kill(pid, signal);
      }
    }
    if (!ended && childChanged) reap(WNOHANG);
    if (readFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(readFd, buffer.get(), kReadSize);
      if (n > 0) {
        onOutput(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(readFd);
      }
    }
  }
  closeFd(readFd);
  closeFd(signalFd);
  // Only when poll itself failed: the job is waited for without its output.
  if (!ended) reap(0);
  return outcome;
}

}  // namespace runner
