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
#include <span>
#include <string>
#include <string_view>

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
};

// True unless the job exited with status 0.
bool failed(const JobOutcome& outcome);

// The runner's exit status for `outcome`: the job's exit status; 128 + N for
// a job ended by signal N; 127 for a command not found, 126 for one that
// could not be run otherwise (as shells do).
int exitStatusFor(const JobOutcome& outcome);

// Runs `command` (searched in PATH when it holds no "/") and hands each piece
// of its output to `onOutput` as it arrives. SIGTERM, SIGINT, SIGHUP and
// SIGQUIT sent to the runner by a process (not by the terminal, which signals
// the job itself) are sent on to the job. Returns when the job has ended and
// its output is at end of file, or 1 second after the job ended when a
// process it left behind still holds the output open. The job starts with
// the signal mask and dispositions the runner was started with (SIGPIPE
// and SIGXFSZ at their defaults).
JobOutcome runJob(std::span<const std::string> command, const ForwardedSignals& signals,
                  const std::function<void(std::string_view)>& onOutput);

}  // namespace runner
