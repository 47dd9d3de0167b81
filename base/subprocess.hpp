// Subprocess: how quillpost starts another program, the one way every caller
// shares. The program is started with posix_spawn from an argument vector, no
// shell between (looked up in PATH when its name holds no "/"), with the
// caller's environment (with the variables the caller adds) and a plan of its descriptors and
// signals: standard input from /dev/null or the caller's own; standard output and standard error
// joined in one pipe, so that their bytes keep the order in which the program
// wrote them, or the caller's own; the signal mask and the signals set back to
// their default disposition it starts with; a process group of its own or the
// caller's.
//
//   std::expected<base::Subprocess, base::StartFailure> started =
//       base::Subprocess::start(std::vector<std::string>{"systemctl", "show", "--", unit}, {});
//   if (!started) return std::unexpected(started.error().failure);
//   base::Result<base::ProcessEnd> end =
//       started->finish([&](std::string_view chunk) { output += chunk; });
//
// A caller that waits for more than the output (signals, a time limit) polls
// outputFd() itself and takes the pieces with readOutput() and the end with
// tryWait(), as the job runner does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The type name of a program's failures to start or to be waited for.
inline constexpr std::string_view kSubprocessErrorType = "base::SubprocessError";

// What the program starts with besides its arguments.
struct SubprocessOptions {
  enum class Input {
    kNull,     // /dev/null: the program reads end of file at once
    kInherit,  // the caller's standard input
  };
  enum class Output {
    kPipe,     // standard output and standard error into one pipe, read by the caller
    kInherit,  // the caller's standard output and standard error
  };
  Input input = Input::kNull;
  Output output = Output::kPipe;
  // Signals whose disposition the program starts with at its default
  // (an ignored one would stay ignored through exec); none when unset.
  std::optional<sigset_t> defaultSignals;
  // The program's signal mask; the caller's thread's own when unset.
  std::optional<sigset_t> signalMask;
  // Whether the program leads a process group of its own (its process ID the
  // group's), so that a signal to the group reaches whatever it starts.
  bool ownProcessGroup = false;
  // Variables the program's environment holds besides the caller's, each in
  // place of the caller's variable of that name.
  std::vector<std::pair<std::string, std::string>> variables;
};

// How a program ended.
struct ProcessEnd {
  enum class Kind {
    kExited,    // code: the exit status
    kSignaled,  // code: the signal that ended it
  };
  Kind kind = Kind::kExited;
  int code = 0;

  bool operator==(const ProcessEnd&) const = default;
};

// Why a program was not started: the failure, and the error number behind it,
// which callers that answer as shells do need to tell a program not found
// (ENOENT) from one found but not runnable (EACCES, ENOEXEC, ...).
struct StartFailure {
  Failure failure;
  int error = 0;
};

// One started program, until it has ended and been waited for. Move-only; the
// object owns the read end of the output pipe and the duty to wait for the
// process.
class Subprocess {
 public:
  // Starts `argv[0]` with the arguments `argv` under `options`. Returns the
  // running program. Fails with "run PROGRAM: <system text>" (an empty `argv`
  // fails as a program not found) when
  //   - the program is not found or cannot be run (ENOENT, EACCES, ENOEXEC...),
  //   - the pipe cannot be made (EMFILE, ENFILE),
  //   - a step of the descriptor or signal plan cannot be set up (ENOMEM,
  //     EINVAL) or fails in the new process (opening /dev/null: EMFILE, ...),
  //   - no process can be had (EAGAIN, ENOMEM).
  // The caller's descriptors are not passed on unless they lack FD_CLOEXEC.
  [[nodiscard]] static std::expected<Subprocess, StartFailure> start(
      std::span<const std::string> argv, const SubprocessOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Closes the output's read end and, when the program has not been waited
  // for, waits for it (however long it runs), so that no process is left
  // behind unreaped.
  ~Subprocess();

  // The program's name as start() was given it, argv[0].
  const std::string& program() const { return program_; }
  // The program's process id, to send it signals. Valid until the program has
  // been waited for.
  pid_t pid() const { return pid_; }

  // The read end of the output pipe, for poll; -1 when the output is
  // inherited, or once it has ended or been closed.
  int outputFd() const { return output_.get(); }

  // Reads what the output pipe holds, at most `buffer.size()` bytes, into
  // `buffer`, waiting when it is empty and a writer still holds it. Returns
  // how many bytes were read; 0 at the end of the output (nothing holds the
  // pipe open any more), or when the read fails, which ends the output as its
  // end would. After a 0 the read end is closed and outputFd() is -1.
  std::size_t readOutput(std::span<char> buffer);

  // Closes the read end of the output pipe without reading on: what the
  // program writes after that fails (EPIPE, SIGPIPE at its default).
  void closeOutput() { output_.reset(); }

  // How the program ended, or nullopt while it runs; never waits. Once it
  // has returned an end, this and wait() return the same end again. Fails with
  // "wait for PROGRAM: <system text>" (ECHILD when the process has already
  // been reaped by someone else, SIGCHLD being ignored say).
  [[nodiscard]] Result<std::optional<ProcessEnd>> tryWait();

  // Waits for the program to end and returns how it ended. Fails with
  // "wait for PROGRAM: <system text>", as tryWait().
  [[nodiscard]] Result<ProcessEnd> wait();

  // Reads the output to its end, handing each piece to `onOutput` as it
  // arrives (pieces split wherever the pipe split them, not at lines), then
  // waits for the program. Returns how it ended. Fails as wait().
  [[nodiscard]] Result<ProcessEnd> finish(const std::function<void(std::string_view)>& onOutput);

 private:
  Subprocess(std::string program, pid_t pid, UniqueFd output);
  [[nodiscard]] Result<std::optional<ProcessEnd>> reap(int options);

  std::string program_;
  pid_t pid_ = -1;
  UniqueFd output_;
  // Set once the process has been waited for.
  std::optional<ProcessEnd> end_;
};

}  // namespace base
