#include "cmd/quillpost-notify/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errors.hpp"

extern char** environ;

namespace notify {
namespace {

base::Failure commandFailure(std::string_view what, const std::string& program, int error) {
  return base::Failure(std::string(what) + " " + program + ": " + base::systemText(error),
                       kCommandErrorType);
}

// The pipe's read end and the spawn's file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    closeEnd(pipe_[0]);
    closeEnd(pipe_[1]);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The pipe, and the child's descriptors 0 (/dev/null), 1 and 2 (the pipe).
  int prepare() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return errno;
    if (int e =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, pipe_[1], STDOUT_FILENO)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, pipe_[1], STDERR_FILENO)) return e;
    return 0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  int readEnd() const { return pipe_[0]; }
  // The parent's write end goes once the child holds its own, so that the
  // read sees the end of the output when the child exits.
  void closeWriteEnd() { closeEnd(pipe_[1]); }

 private:
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  posix_spawn_file_actions_t actions_;
  int pipe_[2] = {-1, -1};
};

}  // namespace

base::Result<int> runCommand(std::span<const std::string> argv,
                             const std::function<void(std::string_view)>& onLine) {
  const std::string& program = argv.empty() ? std::string() : argv[0];
  if (argv.empty()) return std::unexpected(commandFailure("run", program, ENOENT));
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  SpawnSetup setup;
  if (int error = setup.prepare()) return std::unexpected(commandFailure("run", program, error));
  pid_t pid = 0;
  if (int error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), nullptr, arguments.data(),
                                 environ)) {
    return std::unexpected(commandFailure("run", program, error));
  }
  setup.closeWriteEnd();

  std::string pending;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(setup.readEnd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the output as its end would
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      onLine(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine(pending);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(commandFailure("wait for", program, errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace notify
