/*
 * Runs real child processes, mostly short shell scripts, and checks how each one ended, what it
 * printed and which exit status the runner derives from that. Output reaches a callback in chunks
 * that the tests append to one string, so they don't depend on where a chunk ends. The tests about
 * signals, timeouts and held-open output rest on real time: their scripts would run for many
 * seconds if the runner failed to act, and the time bounds lie in between.
 */
#include "cmd/quillpost-run/job.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

struct Ran {
  JobOutcome outcome;
  std::string output;
};

Ran runWords(std::vector<std::string> command) {
  static const ForwardedSignals kSignals;
  Ran ran;
  ran.outcome = runJob(command, kSignals, [&](std::string_view chunk) { ran.output += chunk; });
  return ran;
}

TEST(RunJob, ReportsHowTheJobEnded) {
  const struct {
    const char* name;
    std::vector<std::string> command;
    JobOutcome::Kind kind;
    // What the code means depends on the kind: an exit status, a signal number, or the errno of a
    // start that failed.
    int code;
    // Follows the shell's convention: 128 plus the signal number, 127 for a command not found, 126
    // for one that can't be executed.
    int exitStatus;
    // In the SIGPIPE case `yes` has to die silently of the signal once `head` is gone. If the job
    // inherited SIGPIPE as ignored, `yes` would see a write error instead, and its complaint would
    // land in this text.
    std::string output;
  } kCases[] = {
      {"success", {"true"}, JobOutcome::Kind::kExited, 0, 0, ""},
      {"exit status", {"sh", "-c", "echo out; exit 3"}, JobOutcome::Kind::kExited, 3, 3, "out\n"},
      {"signal",
       {"sh", "-c", "kill -USR1 $$"},
       JobOutcome::Kind::kSignaled,
       SIGUSR1,
       128 + SIGUSR1,
       ""},
      {"SIGPIPE at its default",
       {"sh", "-c", "yes | head -c 3"},
       JobOutcome::Kind::kExited,
       0,
       0,
       "y\ny"},
      {"no such command",
       {"/nonexistent/quillpost-run-job"},
       JobOutcome::Kind::kNotStarted,
       ENOENT,
       127,
       ""},
      {"not executable", {"/etc/passwd"}, JobOutcome::Kind::kNotStarted, EACCES, 126, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Ran ran = runWords(c.command);
    EXPECT_EQ(ran.outcome.kind, c.kind);
    EXPECT_EQ(ran.outcome.code, c.code);
    EXPECT_EQ(exitStatusFor(ran.outcome), c.exitStatus);
    EXPECT_EQ(failed(ran.outcome), c.exitStatus != 0);
    EXPECT_EQ(ran.output, c.output);
  }
}

TEST(RunJob, InterleavesStandardOutputAndErrorInTheOrderWritten) {
  // Standard output and error are compared as one text, which would fail if they were collected
  // apart and joined later. The last piece has no line feed and must still arrive.
  const Ran ran =
      runWords({"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 'no line feed' >&2"});
  EXPECT_EQ(ran.output, "1\n2\n3\n4\nno line feed");
}

// The script ends in `sleep 5 & wait` because a shell runs a trap only after its foreground
// command ends, while a signal interrupts `wait` at once.
TEST(RunJob, PassesOnATerminationSignalSentToTheRunner) {
  // The job signals its parent, the runner, which passes SIGTERM on; the job
  // traps it and says so.
  const Ran ran =
      runWords({"sh", "-c", "trap 'echo got TERM; exit 7' TERM; kill -TERM $PPID; sleep 5 & wait"});
  EXPECT_EQ(ran.output, "got TERM\n");
  EXPECT_EQ(exitStatusFor(ran.outcome), 7);
}

TEST(RunJob, StopsWaitingForOutputHeldOpenAfterTheJobEnded) {
  // The background subshell inherits the output and keeps it open for five seconds after the shell
  // has exited. Reading to end of file would take that long and add "late".
  const Ran ran = runWords({"sh", "-c", "(sleep 5; echo late) & echo early"});
  EXPECT_EQ(ran.output, "early\n");
  EXPECT_LT(ran.outcome.duration, std::chrono::seconds(2));
}

// A job past its timeout gets SIGTERM, and SIGKILL after the grace when it
// ignores SIGTERM; what it started gets them too, being in its group.
TEST(RunJob, EndsAJobPastItsTimeout) {
  using std::chrono::milliseconds;
  static const ForwardedSignals kSignals;
  const struct {
    const char* name;
    std::vector<std::string> command;
    // The timeout comes first, then the grace between SIGTERM and SIGKILL.
    JobLimits limits;
    JobOutcome::Kind kind;
    int code;
    // Kept apart from the kind: a job that traps SIGTERM and exits 0 counts as exited with code 0
    // and as timed out.
    bool timedOut;
    bool killed;
    // The script with the "bye" trap silences standard error, since SIGTERM to the group also ends
    // its `sleep`, and a shell's message about that would show up here.
    std::string output;
  } kCases[] = {
      {"within its time",
       {"sh", "-c", "echo quick"},
       {milliseconds(5000), milliseconds(1000)},
       JobOutcome::Kind::kExited,
       0,
       false,
       false,
       "quick\n"},
      {"ended by SIGTERM",
       {"sleep", "30"},
       {milliseconds(200), milliseconds(5000)},
       JobOutcome::Kind::kSignaled,
       SIGTERM,
       true,
       false,
       ""},
      {"exits on SIGTERM",
       {"sh", "-c", "exec 2>/dev/null; trap 'echo bye; exit 0' TERM; while :; do sleep 0.05; done"},
       {milliseconds(200), milliseconds(5000)},
       JobOutcome::Kind::kExited,
       0,
       true,
       false,
       "bye\n"},
      {"ignores SIGTERM",
       {"sh", "-c", "trap '' TERM; echo on; while :; do sleep 0.05; done"},
       {milliseconds(200), milliseconds(300)},
       JobOutcome::Kind::kSignaled,
       SIGKILL,
       true,
       true,
       "on\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string output;
    // The longest case should need 200 ms plus 300 ms of grace. The bound of 2500 ms leaves time
    // for starting processes, yet stays below the 5000 ms grace of the cases that SIGTERM alone
    // must end.
    const auto before = std::chrono::steady_clock::now();
    const JobOutcome outcome = runJob(
        c.command, kSignals, [&](std::string_view chunk) { output += chunk; }, c.limits);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.timedOutAfter.has_value(), c.timedOut);
    EXPECT_EQ(outcome.killedAfterGrace, c.killed);
    EXPECT_EQ(output, c.output);
    // A timeout gives 124 whatever the job's own end was, even exit 0 or SIGKILL.
    EXPECT_EQ(
        exitStatusFor(outcome),
        c.timedOut ? 124 : 0 + (c.kind == JobOutcome::Kind::kSignaled ? 128 + c.code : c.code));
    // Whatever the shell started died with it: nothing holds the output
    // for the second the runner would wait.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
}

TEST(RunJob, PassesTheVariables) {
  static const ForwardedSignals kSignals;
  std::string output;
  // The shell expands the names itself, so the text shows that the variables reached the job's
  // environment. The empty braces before them are the limits, left at their defaults.
  const JobOutcome outcome =
      runJob(std::vector<std::string>{"sh", "-c", "echo $QUILLPOST_RUN_ID $QUILLPOST_MONITOR"},
             kSignals, [&](std::string_view chunk) { output += chunk; }, {},
             {{"QUILLPOST_RUN_ID", "0123"}, {"QUILLPOST_MONITOR", "nightly"}});
  EXPECT_EQ(outcome.kind, JobOutcome::Kind::kExited);
  EXPECT_EQ(output, "0123 nightly\n");
}

}  // namespace
}  // namespace runner
