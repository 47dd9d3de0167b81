#include "base/subprocess.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace base {
namespace {

using Input = SubprocessOptions::Input;
using Output = SubprocessOptions::Output;

// What a started program came to: its end and its joined output, or the
// failure to start it.
struct RunResult {
  std::optional<ProcessEnd> end;
  std::string output;
  std::string failure;  // "" when it started
  int error = 0;
};

RunResult runToEnd(const std::vector<std::string>& argv, const SubprocessOptions& options = {}) {
  RunResult result;
  std::expected<Subprocess, StartFailure> started = Subprocess::start(argv, options);
  if (!started) {
    result.failure = started.error().failure.message();
    result.error = started.error().error;
    return result;
  }
  Result<ProcessEnd> end = started->finish([&](std::string_view chunk) { result.output += chunk; });
  if (end) result.end = *end;
  return result;
}

SubprocessOptions planOf(Input input, Output output = Output::kPipe) {
  SubprocessOptions options;
  options.input = input;
  options.output = output;
  return options;
}

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

// Puts `fd` in place of the test's own descriptor `target` until destroyed,
// for a child that inherits it. Nothing may be printed meanwhile when
// `target` is standard output.
class DescriptorSwap {
 public:
  DescriptorSwap(int target, int fd)
      : target_(target), saved_(::fcntl(target, F_DUPFD_CLOEXEC, 3)) {
    ::dup2(fd, target_);
  }
  DescriptorSwap(const DescriptorSwap&) = delete;
  DescriptorSwap& operator=(const DescriptorSwap&) = delete;
  ~DescriptorSwap() { ::dup2(saved_.get(), target_); }

 private:
  int target_;
  UniqueFd saved_;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(Subprocess, ReportsHowTheProgramEndedAndWhatItWrote) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    ProcessEnd end;
    std::string output;
  } kCases[] = {
      {"success, found in PATH", {"true"}, {ProcessEnd::Kind::kExited, 0}, ""},
      {"an exit status", {"sh", "-c", "exit 3"}, {ProcessEnd::Kind::kExited, 3}, ""},
      {"a signal",
       {"sh", "-c", "echo before; kill -USR1 $$; echo after"},
       {ProcessEnd::Kind::kSignaled, SIGUSR1},
       "before\n"},
      {"both streams joined in the order written",
       {"sh", "-c", "echo 1; echo 2 >&2; echo 3; printf 4 >&2"},
       {ProcessEnd::Kind::kExited, 0},
       "1\n2\n3\n4"},
      {"standard input from /dev/null", {"readlink", "/proc/self/fd/0"}, {}, "/dev/null\n"},
      {"arguments as they are", {"printf", "[%s]", "a b", "$HOME", ""}, {}, "[a b][$HOME][]"},
      {"more output than a pipe holds",
       {"head", "-c", "300000", "/dev/zero"},
       {},
       std::string(300000, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult ran = runToEnd(c.argv);
    ASSERT_EQ(ran.failure, "");
    ASSERT_TRUE(ran.end.has_value());
    EXPECT_EQ(ran.end->kind, c.end.kind);
    EXPECT_EQ(ran.end->code, c.end.code);
    EXPECT_EQ(ran.output, c.output);
  }
}

TEST(Subprocess, FailsToStartWithTheProgramAndTheSystemText) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int error;
    std::string failure;
  } kCases[] = {
      {"not in PATH",
       {"quillpost-no-such-program", "x"},
       ENOENT,
       "run quillpost-no-such-program: no such file or directory"},
      // A name with a "/" is not looked up, though PATH holds a true.
      {"not at the path given", {"./true"}, ENOENT, "run ./true: no such file or directory"},
      {"not executable", {"/etc/passwd"}, EACCES, "run /etc/passwd: permission denied"},
      {"a directory", {"/"}, EACCES, "run /: permission denied"},
      {"no program at all", {}, ENOENT, "run : no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult ran = runToEnd(c.argv);
    EXPECT_EQ(ran.failure, c.failure);
    EXPECT_EQ(ran.error, c.error);
  }
}

// Standard input and output from the caller or not, as the plan says: the
// program copies its input and says where its output went.
TEST(Subprocess, TakesItsDescriptorsFromThePlan) {
  const struct {
    const char* name;
    Input input;
    Output output;
    std::string piped;      // what the caller read from the pipe
    std::string inherited;  // what reached the caller's standard output
  } kCases[] = {
      {"/dev/null, a pipe", Input::kNull, Output::kPipe, "done\n", ""},
      {"the caller's input, a pipe", Input::kInherit, Output::kPipe, "from the caller\ndone\n", ""},
      {"/dev/null, the caller's output", Input::kNull, Output::kInherit, "", "done\n"},
      {"the caller's both", Input::kInherit, Output::kInherit, "", "from the caller\ndone\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PipeEnds input = makePipe();
    ASSERT_TRUE(input.read && input.write);
    const std::string text = "from the caller\n";
    ASSERT_EQ(::write(input.write.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    input.write.reset();
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    std::fflush(stdout);
    RunResult ran;
    {
      const DescriptorSwap swapIn(STDIN_FILENO, input.read.get());
      const DescriptorSwap swapOut(STDOUT_FILENO, ::fileno(captured));
      ran = runToEnd({"sh", "-c", "cat; echo done"}, planOf(c.input, c.output));
    }
    std::string inherited(64, '\0');
    inherited.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(::fileno(captured), inherited.data(), inherited.size(), 0))));
    std::fclose(captured);
    EXPECT_EQ(ran.failure, "");
    EXPECT_EQ(ran.end, ProcessEnd{});
    EXPECT_EQ(ran.output, c.piped);
    EXPECT_EQ(inherited, c.inherited);
  }
}

// The program signals itself while the caller ignores that signal (which exec
// keeps): it dies only with the signal set back to its default, and not while
// the mask holds it blocked.
TEST(Subprocess, StartsWithTheSignalPlan) {
  const struct {
    const char* name;
    std::optional<sigset_t> defaultSignals;
    std::optional<sigset_t> signalMask;
    ProcessEnd end;
    std::string output;
  } kCases[] = {
      {"the caller's disposition", std::nullopt, std::nullopt, {}, "alive\n"},
      {"set back to its default",
       signalSet({SIGUSR1}),
       std::nullopt,
       {ProcessEnd::Kind::kSignaled, SIGUSR1},
       ""},
      {"at its default but blocked", signalSet({SIGUSR1}), signalSet({SIGUSR1}), {}, "alive\n"},
      {"another set back", signalSet({SIGUSR2}), signalSet({}), {}, "alive\n"},
  };
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult ran =
        runToEnd({"sh", "-c", "kill -USR1 $$; echo alive"}, {.input = Input::kNull,
                                                             .output = Output::kPipe,
                                                             .defaultSignals = c.defaultSignals,
                                                             .signalMask = c.signalMask,
                                                             .ownProcessGroup = false,
                                                             .variables = {}});
    EXPECT_EQ(ran.failure, "");
    EXPECT_EQ(ran.end, c.end);
    EXPECT_EQ(ran.output, c.output);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// tryWait never waits, and once the end is known both waits give it again.
TEST(Subprocess, StartsWithTheVariablesAndGroupAsked) {
  const std::string self = std::to_string(::getpgrp());
  const struct {
    const char* name;
    bool ownGroup;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string output;  // "same" or "own" group, then the variables
  } kCases[] = {
      {"as the caller", false, {}, "same HOME=set\n"},
      {"a variable added and one replaced",
       false,
       {{"QUILLPOST_TEST_ADDED", "a b"}, {"HOME", "/elsewhere"}},
       "same QUILLPOST_TEST_ADDED=a b HOME=/elsewhere\n"},
      {"a group of its own", true, {}, "own HOME=set\n"},
  };
  ::setenv("HOME", "set", 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SubprocessOptions options;
    options.ownProcessGroup = c.ownGroup;
    options.variables = c.variables;
    const RunResult ran =
        runToEnd({"sh", "-c",
                  "if [ \"$(ps -o pgid= $$ | tr -d ' ')\" = \"" + self +
                      "\" ]; then g=same; else g=own; fi; "
                      "echo $g ${QUILLPOST_TEST_ADDED:+QUILLPOST_TEST_ADDED=$QUILLPOST_TEST_ADDED} "
                      "HOME=$HOME"},
                 options);
    EXPECT_EQ(ran.failure, "");
    EXPECT_EQ(ran.output, c.output);
  }
}

TEST(Subprocess, TryWaitTellsARunningProgramFromAnEndedOne) {
  PipeEnds input = makePipe();
  ASSERT_TRUE(input.read && input.write);
  std::expected<Subprocess, StartFailure> started = [&] {
    const DescriptorSwap swapIn(STDIN_FILENO, input.read.get());
    return Subprocess::start(std::vector<std::string>{"cat"}, planOf(Input::kInherit));
  }();
  ASSERT_TRUE(started.has_value()) << started.error().failure.message();
  input.read.reset();
  Result<std::optional<ProcessEnd>> running = started->tryWait();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(*running, std::nullopt);

  ASSERT_EQ(::write(input.write.get(), "x", 1), 1);
  input.write.reset();
  std::string output;
  Result<ProcessEnd> end = started->finish([&](std::string_view chunk) { output += chunk; });
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, ProcessEnd{});
  EXPECT_EQ(output, "x");
  EXPECT_EQ(started->outputFd(), -1);
  EXPECT_EQ(started->tryWait().value(), ProcessEnd{});
  EXPECT_EQ(started->wait().value(), ProcessEnd{});
}

// With no descriptor numbers to be had (RLIMIT_NOFILE at 0), the step that
// gives the program /dev/null for its standard input cannot be set up: the
// start fails with that step's error. Inheriting standard input needs no such
// step, and starts (the program then fails to load its libraries, and says so
// on a standard error sent to /dev/null here).
TEST(Subprocess, AFailedDescriptorStepIsAFailureToStart) {
  const struct {
    const char* name;
    Input input;
    std::string failure;
  } kCases[] = {
      {"/dev/null", Input::kNull, "run true: bad file descriptor"},
      {"inherited", Input::kInherit, ""},
  };
  std::vector<RunResult> results;
  {
    const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    const DescriptorSwap quiet(STDERR_FILENO, null.get());
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    for (const auto& c : kCases) {
      results.push_back(runToEnd({"true"}, planOf(c.input, Output::kInherit)));
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(results[i].failure, kCases[i].failure);
    EXPECT_EQ(results[i].end.has_value(), kCases[i].failure.empty());
  }
}

}  // namespace
}  // namespace base
