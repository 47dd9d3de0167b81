/*
 * Checks the text and JSON forms of the job rows. Two sample rows, a failing runner job with all
 * its details and a cron job with few, are built by small helpers and fed to both renderers, so a
 * change to them alters the expected table and the expected JSON alike. Shorter tests pin the
 * wording of durations and results.
 */
#include "cmd/quillpost-status/render.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace status {
namespace {

const absl::Time kRenderTime = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC

// Leaves exit status, signal, duration and schedule unset, for the caller to fill in where a case
// needs them.
status::Run runOf(JobKind kind, const std::string& name, absl::Time at, RunResult result) {
  status::Run r;
  r.kind = kind;
  r.name = name;
  r.at = at;
  r.result = result;
  return r;
}

// Copies only kind and name from the run. The schedule, last success and next times stay unset
// even if the run has a schedule, so callers set them on the row.
JobRow rowOf(const status::Run& last, JobState state, std::vector<RunResult> recent) {
  JobRow r;
  r.kind = last.kind;
  r.name = last.name;
  r.state = state;
  r.lastRun = last;
  r.recent = std::move(recent);
  // Reads the size from the row, since the parameter has just been moved from.
  r.runs = r.recent.size();
  return r;
}

std::vector<JobRow> sampleRows() {
  status::Run backup = runOf(JobKind::kRunner, "nightly-backup", kRenderTime, RunResult::kFailed);
  backup.exitStatus = 3;
  backup.duration = absl::Milliseconds(12'400);
  backup.schedule = "0 3 * * *";
  JobRow failing =
      rowOf(backup, JobState::kFailing,
            {RunResult::kOk, RunResult::kTimedOut, RunResult::kSkipped, RunResult::kFailed});
  failing.lastSuccess = kRenderTime - absl::Hours(24);
  failing.schedule = "0 3 * * *";
  failing.nextExpected = kRenderTime + absl::Hours(24);
  failing.overdueAt = kRenderTime + absl::Hours(24) + absl::Minutes(10);
  // Without duration or schedule, this row shows how the table writes unknown values, as "-".
  const status::Run sync = runOf(JobKind::kCron, "root: /usr/local/bin/sync",
                                 kRenderTime - absl::Hours(1), RunResult::kOk);
  JobRow ok = rowOf(sync, JobState::kOk, {RunResult::kOk});
  ok.lastSuccess = sync.at;
  return {failing, ok};
}

// Columns are as wide as their longest cell plus two spaces, and the last one is not padded.
// RECENT has one character per run, oldest first: ok, timed out, skipped and failed give "+tsx".
TEST(TableText, OneAlignedLinePerJob) {
  EXPECT_EQ(
      tableText(sampleRows(), absl::UTCTimeZone(), false),
      "JOB                        KIND    STATE    LAST RUN          RESULT             TOOK   "
      "LAST OK           RECENT  NEXT\n"
      "nightly-backup             runner  failing  2026-12-18 03:00  failed (status 3)  12.4s  "
      "2026-12-17 03:00  +tsx    2026-12-19 03:00\n"
      "root: /usr/local/bin/sync  cron    ok       2026-12-18 02:00  ok                 -      "
      "2026-12-18 02:00  +       -\n");
  EXPECT_EQ(tableText({}, absl::UTCTimeZone(), false), "No jobs seen.\n");
}

TEST(TableText, ColoursTheStateOnlyWhenAsked) {
  const std::string text = tableText(sampleRows(), absl::UTCTimeZone(), true);
  // The padding lies inside the colour codes: "failing" and "ok" are both filled to 9 characters
  // first, so the invisible bytes do not shift the columns.
  EXPECT_NE(text.find("\x1b[31mfailing  \x1b[0m"), std::string::npos);
  EXPECT_NE(text.find("\x1b[32mok       \x1b[0m"), std::string::npos);
  EXPECT_EQ(tableText(sampleRows(), absl::UTCTimeZone(), false).find('\x1b'), std::string::npos);
}

// Tenths are cut off and not rounded, so 12.46 s gives "12.4s". Lower units keep two digits, as in
// 185 s to "3m05s", and hours do not roll over into days.
TEST(ShortDuration, ScalesItsUnit) {
  const struct {
    absl::Duration duration;
    const char* text;
  } kCases[] = {
      {absl::Milliseconds(400), "0.4s"}, {absl::Milliseconds(12'460), "12.4s"},
      {absl::Seconds(185), "3m05s"},     {absl::Minutes(134), "2h14m"},
      {absl::Hours(30), "30h00m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortDuration(c.duration), c.text);
  }
}

TEST(ResultText, SaysHowARunFailed) {
  const auto ended = [](RunResult result, std::optional<int> status, std::string signal) {
    // The parameter named status does not get in the way, as only namespaces, types and templates
    // are looked up before the double colon.
    status::Run r = runOf(JobKind::kRunner, "j", kRenderTime, result);
    r.exitStatus = status;
    r.signal = std::move(signal);
    return r;
  };
  const struct {
    status::Run run;
    const char* text;
  } kCases[] = {
      {ended(RunResult::kOk, 0, ""), "ok"},
      {ended(RunResult::kFailed, 3, ""), "failed (status 3)"},
      {ended(RunResult::kFailed, std::nullopt, "SIGKILL"), "failed (SIGKILL)"},
      {ended(RunResult::kFailed, std::nullopt, ""), "failed"},
      {ended(RunResult::kTimedOut, std::nullopt, "SIGTERM"), "timed out"},
      {ended(RunResult::kSkipped, std::nullopt, ""), "skipped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resultText(c.run), c.text);
  }
}

TEST(JsonText, HoldsEveryColumnWithNullForTheUnknown) {
  const nlohmann::json document =
      nlohmann::json::parse(jsonText(sampleRows(), absl::UTCTimeZone()));
  EXPECT_EQ(document["summary"], "2 jobs: 1 ok, 1 failing");
  ASSERT_EQ(document["jobs"].size(), 2u);
  // Compares the whole object, so an added or missing key fails the test too.
  EXPECT_EQ(document["jobs"][0], nlohmann::json::parse(R"({
    "name": "nightly-backup", "kind": "runner", "state": "failing", "runs": 4,
    "last_run": {"at": "2026-12-18T03:00:00Z", "result": "failed", "exit_status": 3,
                 "duration_seconds": 12.4},
    "last_success": "2026-12-17T03:00:00Z",
    "recent": ["ok", "timed out", "skipped", "failed"],
    "schedule": "0 3 * * *", "next_expected": "2026-12-19T03:00:00Z",
    "overdue_at": "2026-12-19T03:10:00Z", "missed_at": null,
    "timer": null})"));
  EXPECT_EQ(document["jobs"][1]["schedule"], nullptr);
  // Inside last_run, unlike in the row around it, an unknown exit status or duration is left out
  // and not written as null.
  EXPECT_EQ(document["jobs"][1]["last_run"],
            nlohmann::json::parse(R"({"at": "2026-12-18T02:00:00Z", "result": "ok"})"));
}

// The JSON library throws by default when it writes invalid UTF-8, and a cron subject may hold
// such bytes. The byte ff must come out as U+FFFD, encoded ef bf bd.
TEST(JsonText, ReplacesBytesThatAreNotUtf8) {
  const std::vector<JobRow> rows = {
      rowOf(runOf(JobKind::kCron, "root: a\xff", kRenderTime, RunResult::kOk), JobState::kOk, {})};
  EXPECT_NE(jsonText(rows, absl::UTCTimeZone()).find("root: a\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace status
