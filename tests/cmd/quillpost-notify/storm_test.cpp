#include "cmd/quillpost-notify/storm.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace notify {
namespace {

constexpr absl::Duration kWindow = absl::Minutes(10);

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
  EXPECT_EQ(onFailure(state, at(10), kWindow).previousReport, at(0));
  EXPECT_EQ(onSuccess(state, at(11), kWindow).previousReport, at(10));
  EXPECT_EQ(onFailure(state, at(12), kWindow).previousReport, at(11));
}

TEST(StormWindow, AZeroWindowReportsEveryFailure) {
  StormState state;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(onFailure(state, at(0), absl::ZeroDuration()).report);
}

TEST(StateText, ReadsBackWhatItWrote) {
  const StormState full{.lastFailureReport = at(0),
                        .lastRecoveryReport = at(3),
                        .folded = 7,
                        .awaitingRecovery = true};
  EXPECT_EQ(formatState(full),
            "last-failure-report=1797328800\nlast-recovery-report=1797328980\nfolded=7\n"
            "awaiting-recovery=1\n");
  EXPECT_EQ(parseState(formatState(full)), full);
  EXPECT_EQ(parseState(formatState(StormState{})), StormState{});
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

class StateFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-storm-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string directory_;
};

TEST_F(StateFile, IsMadeWithItsFolderAndKeptBetweenRuns) {
  const std::string path = directory_ + "/state/backup.service";
  auto fail = [](absl::Time now) {
    return [now](StormState& state) { return onFailure(state, now, kWindow); };
  };
  base::Result<Decision> first = updateStateFile(path, fail(at(0)));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->report);
  EXPECT_FALSE(updateStateFile(path, fail(at(1)))->report);
  EXPECT_EQ(updateStateFile(path, fail(at(10)))->folded, 1);
  EXPECT_EQ(std::filesystem::status(directory_ + "/state").permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Handlers started at once, as for a unit that fails twice in a second: the
// lock lets exactly one of them report, and the others are all counted.
TEST_F(StateFile, ConcurrentHandlersReportOnce) {
  const std::string path = directory_ + "/flapping.service";
  constexpr int kHandlers = 16;
  std::vector<int> reports(kHandlers, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandlers; ++i) {
    threads.emplace_back([&, i] {
      base::Result<Decision> decision =
          updateStateFile(path, [](StormState& state) { return onFailure(state, at(0), kWindow); });
      reports[i] = decision ? decision->report : -1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 0), kHandlers - 1);
  base::Result<Decision> after =
      updateStateFile(path, [](StormState& state) { return onFailure(state, at(10), kWindow); });
  EXPECT_EQ(after->folded, kHandlers - 1);
}

TEST_F(StateFile, FailsWithThePathWhenItCannotBeMade) {
  const std::string blocker = directory_ + "/file";
  std::ofstream(blocker) << "x";
  base::Result<Decision> decision =
      updateStateFile(blocker + "/unit.service", [](StormState&) { return Decision{}; });
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(decision.error().message(), "open " + blocker + "/unit.service: not a directory");
}

}  // namespace
}  // namespace notify
