// Running the job: a child process with the runner's standard input and
// environment, its standard output and standard error joined in one pipe (so
// that their bytes keep the order in which the job wrote them), the signals
// that ask a job to stop passed on to it, and its end awaited.
//
//   ForwardedSignals signals;  // first thing in main, before any thread starts
//   JobOutcome outcome = runJob(command, signals, [&](std::string_view chunk) {...});
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner {

// Blocks SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGCHLD in the calling thread,
// and so in every thread started after it, so that runJob receives them from a
// signal descriptor. Create it before any thread starts; it is not undone.
class ForwardedSignals {
 public:
  ForwardedSignals();
  const sigset_t& blocked() const { return blocked_; }
  const sigset_t& original() const { return original_; }

 private:
  sigset_t blocked_;
  sigset_t original_;
};

struct JobOutcome {
  enum class Kind {
    kExited,      // code: the exit status
    kSignaled,    // code: the signal that ended it
    kNotStarted,  // code: the errno of the failed start (ENOENT: no such command)
  };
  Kind kind = Kind::kNotStarted;
  int code = 0;
  std::chrono::steady_clock::duration duration{};
  // The limit the job ran past, when it did (and was sent SIGTERM).
  std::optional<std::chrono::milliseconds> timedOutAfter;
  // Whether it was still there after the grace and was sent SIGKILL.
  bool killedAfterGrace = false;
};

// How long a job may run (--timeout, --kill-after).
struct JobLimits {
  // SIGTERM to the job's process group after this; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // SIGKILL to the group this long after the SIGTERM; zero: never.
  std::chrono::milliseconds killAfter{0};
};

// True unless the job exited with status 0 within its time.
bool failed(const JobOutcome& outcome);

// The runner's exit status for `outcome`: 124 for a job that timed out,
// whether it then ended by SIGTERM, SIGKILL or exited (as timeout(1) gives
// it, though timeout(1) gives 137 for a job it had to kill); else the job's
// exit status; 128 + N for a job ended by signal N; 127 for a command not
// found, 126 for one that could not be run otherwise (as shells do).
int exitStatusFor(const JobOutcome& outcome);

// Runs `command` (searched in PATH when it holds no "/") and hands each piece
// of its output to `onOutput` as it arrives. SIGTERM, SIGINT, SIGHUP and
// SIGQUIT sent to the runner by a process (not by the terminal, which signals
// the job itself) are sent on to the job. Returns when the job has ended and
// its output is at end of file, or 1 second after the job ended when a
// process it left behind still holds the output open. The job starts with
// the signal mask and dispositions the runner was started with (SIGPIPE
// and SIGXFSZ at their defaults) and with `variables` in its environment.
//
// With a timeout in `limits`, the job leads a process group of its own, as
// under timeout(1), so that SIGTERM at the timeout and SIGKILL after the
// grace reach what it started too; the forwarded signals then go to the
// group, the terminal's included (the job is no longer in the terminal's
// foreground group, and a job that reads the terminal stops).
JobOutcome runJob(std::span<const std::string> command, const ForwardedSignals& signals,
                  const std::function<void(std::string_view)>& onOutput,
                  const JobLimits& limits = {},
                  const std::vector<std::pair<std::string, std::string>>& variables = {});

}  // namespace runner
