/*
 * Tests how repeated failures of a unit are limited to few reports. onFailure and onSuccess take
 * the stored state, the current time and the window, change the state and return whether to report
 * and how many failures were folded. updateStateFile wraps one such decision in reading and
 * writing the state file, so the state carries over between runs. The tests go from the decisions
 * alone, through the text format and window parsing, to a fake file system, and end with threads
 * on real files.
 */
#include "cmd/quillpost-notify/storm.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "fake_file_system.hpp"

namespace notify {
namespace {

constexpr absl::Duration kWindow = absl::Minutes(10);

// Times are minutes from a fixed moment, so no test waits or reads the clock.
absl::Time at(int minutes) { return absl::FromUnixSeconds(1797328800) + absl::Minutes(minutes); }

// A unit's events, minute by minute, and which of them got a report (with how
// many failures it told that had none of their own).
TEST(StormWindow, OneFailureReportPerWindowAndRecoveryOnce) {
  enum Kind { kFail, kSucceed };
  struct Step {
    Kind kind;
    int minute;
    bool report;
    int folded;
  };
  // A window is over once its full length has passed: after a report at minute 0, minute 9 folds
  // and minute 10 reports, with the 3 failures since. A step without a report gives a folded count
  // of 0, though the state goes on counting. Failure and recovery reports have windows of their
  // own. In the fast case the failure at 2 is reported because a recovery report came after the
  // one at 0; those at 4 and 6 fold, and 12, ten minutes after 2, tells both.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } kCases[] = {
      {"a first failure is reported", {{kFail, 0, true, 0}}},
      {"ordinary successes are not", {{kSucceed, 0, false, 0}, {kSucceed, 1, false, 0}}},
      {"a flapping unit: one report, then the count",
       {{kFail, 0, true, 0},
        {kFail, 1, false, 0},
        {kFail, 2, false, 0},
        {kFail, 9, false, 0},
        {kFail, 10, true, 3},
        {kFail, 11, false, 0},
        {kFail, 25, true, 1}}},
      {"recovery once after a failure report",
       {{kFail, 0, true, 0}, {kSucceed, 1, true, 0}, {kSucceed, 2, false, 0}}},
      {"the recovery tells failures folded since the failure report",
       {{kFail, 0, true, 0}, {kFail, 1, false, 0}, {kSucceed, 2, true, 1}}},
      {"a failure after a recovery report is reported, then folding resumes",
       {{kFail, 0, true, 0},
        {kSucceed, 1, true, 0},
        {kFail, 2, true, 0},
        {kFail, 3, false, 0},
        {kSucceed, 4, false, 0},    // a recovery report is recent
        {kFail, 5, false, 0},       // and it was not reported: still folding
        {kSucceed, 11, true, 2}}},  // the window is over: recovered, two folded
      {"a unit alternating fast: at most two failures and one recovery a window",
       {{kFail, 0, true, 0},
        {kSucceed, 1, true, 0},
        {kFail, 2, true, 0},
        {kSucceed, 3, false, 0},
        {kFail, 4, false, 0},
        {kSucceed, 5, false, 0},
        {kFail, 6, false, 0},
        {kFail, 12, true, 2}}},
      {"a clock set back does not silence a unit", {{kFail, 10, true, 0}, {kFail, 0, true, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One state runs through the steps of a case, so each expectation depends on the steps before
    // it.
    StormState state;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.minute);
      const Decision decision = step.kind == kFail ? onFailure(state, at(step.minute), kWindow)
                                                   : onSuccess(state, at(step.minute), kWindow);
      EXPECT_EQ(decision.report, step.report);
      EXPECT_EQ(decision.folded, step.folded);
    }
  }
}

TEST(StormWindow, AReportNamesThePreviousReport) {
  StormState state;
  EXPECT_EQ(onFailure(state, at(0), kWindow).previousReport, std::nullopt);
  (void)onFailure(state, at(1), kWindow);
  // The folded failure at minute 1 was no report, so the previous one is still minute 0. Further
  // down, recovery reports count as previous reports too: the failure at 12 names the recovery at
  // 11.
  EXPECT_EQ(onFailure(state, at(10), kWindow).previousReport, at(0));
  EXPECT_EQ(onSuccess(state, at(11), kWindow).previousReport, at(10));
  EXPECT_EQ(onFailure(state, at(12), kWindow).previousReport, at(11));
}

TEST(StormWindow, AZeroWindowReportsEveryFailure) {
  StormState state;
  // The clock stands still here, so no time has passed since the last report; with a window of
  // zero that already counts as over.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(onFailure(state, at(0), absl::ZeroDuration()).report);
}

TEST(StateText, ReadsBackWhatItWrote) {
  // Times are written as Unix seconds, so minute 3 is 1797328800 + 180 = 1797328980. Equality
  // after reading back needs times on whole seconds, as these are.
  const StormState full{.lastFailureReport = at(0),
                        .lastRecoveryReport = at(3),
                        .folded = 7,
                        .awaitingRecovery = true};
  EXPECT_EQ(formatState(full),
            "last-failure-report=1797328800\nlast-recovery-report=1797328980\nfolded=7\n"
            "awaiting-recovery=1\n");
  EXPECT_EQ(parseState(formatState(full)), full);
  EXPECT_EQ(parseState(formatState(StormState{})), StormState{});
  // Text that cannot be read is no error: each of these gives the same state as a unit with no
  // history, and the negative count is dropped, not taken as -3.
  const struct {
    const char* name;
    std::string text;
  } kGarbled[] = {
      {"empty", ""},
      {"no equals signs", "folded\nawaiting-recovery\n"},
      {"not numbers", "folded=many\nlast-failure-report=yesterday\n"},
      {"a negative count", "folded=-3\n"},
      {"unknown keys", "color=blue\n"},
  };
  for (const auto& c : kGarbled) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseState(c.text), StormState{});
  }
}

TEST(Window, ReadsDurationsAndSeconds) {
  // A bare number is read as seconds, so 600 equals 10m. Negative and infinite windows are
  // refused, although Abseil's own duration syntax has both, and so is a unit it does not know,
  // such as min.
  const struct {
    std::string text;
    std::optional<absl::Duration> window;
  } kCases[] = {
      {"10m", absl::Minutes(10)},    {"30s", absl::Seconds(30)},  {"1h30m", absl::Minutes(90)},
      {"0", absl::ZeroDuration()},   {"600", absl::Seconds(600)}, {"-5m", std::nullopt},
      {"ten minutes", std::nullopt}, {"10min", std::nullopt},     {"inf", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const base::Result<absl::Duration> window = parseWindow(c.text);
    if (c.window) {
      ASSERT_TRUE(window.has_value()) << window.error().message();
      EXPECT_EQ(*window, *c.window);
    } else {
      ASSERT_FALSE(window.has_value());
      EXPECT_EQ(window.error().message(),
                "invalid window " + c.text + ": give a duration such as 10m or 30s");
    }
  }
}

// The state file as the fake file system keeps it: made with its folder,
// read and written back on every event, the only file a run touches.
TEST(StateFile, IsMadeWithItsFolderAndKeptBetweenRuns) {
  const std::string path = "/run/quillpost-notify/backup.service";
  base::FakeFileSystem files;
  files.directories.insert("/run");
  // Builds the callback that updateStateFile runs on the state it has read. The callback changes
  // that state in place, and the changed state is what gets written.
  auto fail = [](absl::Time now) {
    return [now](StormState& state) { return onFailure(state, now, kWindow); };
  };
  // The file has no line for a recovery report, since there has been none. At minute 10 the
  // failure time moves on by 600 seconds and the count goes back to 0 after being told in the
  // report.
  const struct {
    int minute;
    bool report;
    int folded;
    const char* state;  // the file's text after the event
  } kCases[] = {
      {0, true, 0, "last-failure-report=1797328800\nfolded=0\nawaiting-recovery=1\n"},
      {1, false, 0, "last-failure-report=1797328800\nfolded=1\nawaiting-recovery=1\n"},
      {10, true, 1, "last-failure-report=1797329400\nfolded=0\nawaiting-recovery=1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.minute);
    base::Result<Decision> decision = updateStateFile(files, path, fail(at(c.minute)));
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    EXPECT_EQ(decision->report, c.report);
    EXPECT_EQ(decision->folded, c.folded);
    EXPECT_EQ(files.files[path], c.state);
  }
  EXPECT_TRUE(files.directories.contains("/run/quillpost-notify"));
  // One entry per event: three events must give exactly three reads and three writes of this path,
  // so an extra access or a second file would fail.
  const std::vector<std::string> touched(std::size(kCases), path);
  EXPECT_EQ(files.read, touched);
  EXPECT_EQ(files.written, touched);
}

// A garbled or oversized file gives a fresh state, and so a report, rather
// than a run that fails until the next boot.
TEST(StateFile, AFileItCannotReadStartsAfresh) {
  const std::string path = "/run/quillpost-notify/backup.service";
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"garbled", "\x01\x02 not a state"},
      {"far too long", std::string(1 << 20, 'x')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files[path] = c.text;
    base::Result<Decision> decision = updateStateFile(
        files, path, [](StormState& state) { return onFailure(state, at(0), kWindow); });
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    EXPECT_TRUE(decision->report);
    // The bad text has been replaced by a state that can be read, so the next failure inside the
    // window folds as usual.
    EXPECT_EQ(parseState(files.files[path]).lastFailureReport, at(0));
  }
}

TEST(StateFile, FailsWithThePathWhenItCannotBeMade) {
  // Only the state file's own folder is made, not the one above it, which is why the second
  // message names the folder and not the file. In each case the callback must not run and nothing
  // may be written, so no decision is taken that could not be stored.
  const struct {
    const char* name;
    std::string path;
    std::string failure;
  } kCases[] = {
      {"below a regular file", "/run/blocker/unit.service",
       "open /run/blocker/unit.service: not a directory"},
      {"its folder's folder missing", "/run/none/quillpost-notify/unit.service",
       "open /run/none/quillpost-notify: no such file or directory"},
      {"a directory in its place", "/run/taken", "open /run/taken: is a directory"},
      {"not to be opened", "/run/locked", "open /run/locked: permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files["/run/blocker"] = "x";
    files.directories.insert("/run/taken");
    files.unreadable["/run/locked"] = EACCES;
    bool decided = false;
    base::Result<Decision> decision = updateStateFile(files, c.path, [&](StormState&) {
      decided = true;
      return Decision{};
    });
    ASSERT_FALSE(decision.has_value());
    EXPECT_EQ(decision.error().message(), c.failure);
    EXPECT_EQ(decision.error().type(), kStateErrorType);
    EXPECT_FALSE(decided);
    EXPECT_TRUE(files.written.empty());
  }
}

// Handlers started at once on the real files, as for a unit that fails twice
// in a second: the lock lets exactly one of them report, and the others are
// all counted.
TEST(StateFile, ConcurrentHandlersReportOnce) {
  char pattern[] = "/tmp/quillpost-storm-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const base::Host host;
  const base::SystemFileSystem files(host);
  const std::string path = directory + "/flapping.service";
  constexpr int kHandlers = 16;
  // Each thread writes its own element, and the vector is sized beforehand so none of them moves.
  // Elements of type int matter: std::vector<bool> packs its bits, and neighbouring writes would
  // race. A value of -1 marks a run that failed, so it counts neither as reported nor as folded.
  std::vector<int> reports(kHandlers, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandlers; ++i) {
    threads.emplace_back([&, i] {
      base::Result<Decision> decision = updateStateFile(
          files, path, [](StormState& state) { return onFailure(state, at(0), kWindow); });
      reports[i] = decision ? decision->report : -1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 0), kHandlers - 1);
  base::Result<Decision> after = updateStateFile(
      files, path, [](StormState& state) { return onFailure(state, at(10), kWindow); });
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Of 16 handlers one reported, so 15 must be in the count. Had two of them read the same state
  // and written it back, an update would be lost and the number would be smaller.
  EXPECT_EQ(after->folded, kHandlers - 1);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace notify
