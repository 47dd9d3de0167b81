#include "base/subprocess.hpp"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

extern char** environ;

namespace base {
namespace {

Failure subprocessFailure(std::string_view what, const std::string& program, int error) {
  return Failure(std::string(what) + " " + program + ": " + systemText(error),
                 kSubprocessErrorType);
}

std::unexpected<StartFailure> startFailure(const std::string& program, int error) {
  return std::unexpected(StartFailure{subprocessFailure("run", program, error), error});
}

ProcessEnd endFrom(int status) {
  if (WIFSIGNALED(status)) return {ProcessEnd::Kind::kSignaled, WTERMSIG(status)};
  return {ProcessEnd::Kind::kExited, WEXITSTATUS(status)};
}

// One of posix_spawn's helper objects (file actions, attributes), destroyed
// on every way out once made.
template <typename T, int (*kInit)(T*), int (*kDestroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (made_) kDestroy(&object_);
  }
  // 0 or the error number.
  int make() {
    const int error = kInit(&object_);
    made_ = error == 0;
    return error;
  }
  T* get() { return &object_; }

 private:
  T object_;
  bool made_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The file actions for `options`, the pipe's write end `pipeWrite` (-1 when
// the output is inherited). 0 or the error number.
int planDescriptors(FileActions& actions, const SubprocessOptions& options, int pipeWrite) {
  if (const int error = actions.make()) return error;
  if (options.input == SubprocessOptions::Input::kNull) {
    if (const int error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                                             "/dev/null", O_RDONLY, 0)) {
      return error;
    }
  }
  if (pipeWrite >= 0) {
    // dup2 leaves FD_CLOEXEC off the copies, while the pipe's own ends, made
    // with it, are closed by the exec.
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
      if (const int error = ::posix_spawn_file_actions_adddup2(actions.get(), pipeWrite, target)) {
        return error;
      }
    }
  }
  return 0;
}

// The attributes for `options`. 0 or the error number.
int planSignals(SpawnAttributes& attributes, const SubprocessOptions& options) {
  if (const int error = attributes.make()) return error;
  short flags = 0;
  if (options.defaultSignals) {
    if (const int error =
            ::posix_spawnattr_setsigdefault(attributes.get(), &*options.defaultSignals))
      return error;
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (options.signalMask) {
    if (const int error = ::posix_spawnattr_setsigmask(attributes.get(), &*options.signalMask))
      return error;
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (options.ownProcessGroup) {
    if (const int error = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return error;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return ::posix_spawnattr_setflags(attributes.get(), flags);
}

// The caller's environment with `variables` in place of its variables of
// those names; the strings it points into are `variables` and `owned`.
std::vector<char*> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& variables,
    std::vector<std::string>& owned) {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& variable : variables) replaced = replaced || variable.first == name;
    if (!replaced) out.push_back(*entry);
  }
  owned.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    owned.push_back(name + "=" + value);
    out.push_back(owned.back().data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Subprocess, StartFailure> Subprocess::start(std::span<const std::string> argv,
                                                          const SubprocessOptions& options) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  if (argv.empty()) return startFailure(program, ENOENT);
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (options.output == SubprocessOptions::Output::kPipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return startFailure(program, errno);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
  FileActions actions;
  if (const int error = planDescriptors(actions, options, writeEnd.get())) {
    return startFailure(program, error);
  }
  SpawnAttributes attributes;
  if (const int error = planSignals(attributes, options)) return startFailure(program, error);

  std::vector<std::string> ownedVariables;
  std::vector<char*> environment;
  if (!options.variables.empty()) environment = environmentWith(options.variables, ownedVariables);
  pid_t pid = -1;
  if (const int error =
          ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), arguments.data(),
                         options.variables.empty() ? environ : environment.data())) {
    return startFailure(program, error);
  }
  // The parent's write end goes once the child holds its own, so that the
  // output ends when the program and whatever it left behind have let go.
  writeEnd.reset();
  return Subprocess(program, pid, std::move(readEnd));
}

Subprocess::Subprocess(std::string program, pid_t pid, UniqueFd output)
    : program_(std::move(program)), pid_(pid), output_(std::move(output)) {}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      end_(std::exchange(other.end_, std::nullopt)) {}

Subprocess::~Subprocess() {
  output_.reset();
  if (pid_ >= 0 && !end_) (void)wait();
}

std::size_t Subprocess::readOutput(std::span<char> buffer) {
  if (!output_) return 0;
  for (;;) {
    const ssize_t n = ::read(output_.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    output_.reset();
    return 0;
  }
}

Result<std::optional<ProcessEnd>> Subprocess::reap(int options) {
  if (end_) return end_;
  if (pid_ < 0) return std::unexpected(subprocessFailure("wait for", program_, ECHILD));
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, options);
    if (got == pid_) break;
    if (got == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(subprocessFailure("wait for", program_, errno));
  }
  end_ = endFrom(status);
  return end_;
}

Result<std::optional<ProcessEnd>> Subprocess::tryWait() { return reap(WNOHANG); }

Result<ProcessEnd> Subprocess::wait() {
  Result<std::optional<ProcessEnd>> end = reap(0);
  if (!end) return std::unexpected(end.error());
  return **end;
}

Result<ProcessEnd> Subprocess::finish(const std::function<void(std::string_view)>& onOutput) {
  char buffer[16384];
  while (const std::size_t n = readOutput(buffer)) onOutput(std::string_view(buffer, n));
  return wait();
}

}  // namespace base
