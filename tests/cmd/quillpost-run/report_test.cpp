/*
 * Checks the texts and decisions a job runner derives from the way a command ended: the monitor
 * slug, whether a log entry is wanted, its message, fields and priority, the failure event, and
 * the line for a run skipped over a held lock. Small builders make a JobOutcome, record() adds
 * fixed run data to form a RunRecord, and the tests compare the results with literal text. The
 * outcome ties these together: its kind says how the process ended, while timedOutAfter separately
 * marks a timeout. No job is started and no clock is read, so the tests share no state and need no
 * order.
 */
#include "cmd/quillpost-run/report.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/quote.hpp"

namespace runner {
namespace {

using std::chrono::milliseconds;

JobOutcome outcomeOf(JobOutcome::Kind kind, int code, milliseconds duration) {
  JobOutcome outcome;
  outcome.kind = kind;
  outcome.code = code;
  outcome.duration = duration;
  return outcome;
}
// The 1004 ms are chosen for the duration field, which must read "1.004": the milliseconds keep
// their leading zeros.
JobOutcome exited(int code) {
  return outcomeOf(JobOutcome::Kind::kExited, code, milliseconds(1004));
}
// The code of a signaled outcome is the signal number, which the functions under test turn into a
// name such as SIGTERM.
JobOutcome signaled(int signal) {
  return outcomeOf(JobOutcome::Kind::kSignaled, signal, milliseconds(20));
}
// Here the code is an errno value rather than an exit status, and the duration is zero because
// nothing ran.
JobOutcome notStarted(int err) {
  return outcomeOf(JobOutcome::Kind::kNotStarted, err, milliseconds(0));
}
// Ended by `signal` after the runner sent it at the limit of `limit`.
JobOutcome timedOut(int signal, milliseconds limit, bool killed) {
  // A timeout is no kind of its own. It is laid over the way the process ended, so the kind and
  // code stay those of the signal and both facts can be reported.
  JobOutcome outcome = signaled(signal);
  outcome.timedOutAfter = limit;
  outcome.killedAfterGrace = killed;
  return outcome;
}

TEST(MonitorSlugFor, FollowsTheDocumentedRule) {
  // The slug comes from the last path component of the first word, in lower case, with each run of
  // other characters turned into one dash. Dashes and underscores already there stay, so "a--b"
  // keeps both. Dashes at the ends go, as in "-_-x", and a name with nothing left becomes "job".
  // The two long names pin the order of cut and trim: 49 letters and "-b" must end in a letter,
  // not in the dash that the length limit leaves last.
  const struct {
    std::vector<std::string> command;
    const char* slug;
  } kCases[] = {
      {{"/usr/local/bin/Backup.sh", "--full"}, "backup-sh"},
      {{"backup"}, "backup"},
      {{"./run me (now)"}, "run-me-now"},
      {{"/usr/bin/"}, "bin"},
      {{"...", "x"}, "job"},
      {{""}, "job"},
      {{std::string(60, 'a') + "-b"}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {{std::string(49, 'a') + "-b"}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {{"snake_case-Name9"}, "snake_case-name9"},
      {{"a-.b"}, "a-b"},
      {{"a--b"}, "a--b"},
      {{"-_-x"}, "_-x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command[0]);
    EXPECT_EQ(monitorSlugFor(c.command), c.slug);
  }
}

// "a.-b" gave "a--b" while "a-.b" gave "a-b": a dash after the run of other
// characters was kept beside the one the run became.
TEST(MonitorSlugFor, DashAfterOtherCharactersGaveTwoDashes) {
  // A dash that touches a run of other characters merges into that run's single dash, on either
  // side: "a--.b" gives "a-b", although "a--b" with no other character between keeps its two. In
  // "a.-.-b" dashes and dots alternate and still give one dash, and in "x.-" and ".-x" the merged
  // dash stands at an end and is dropped.
  const struct {
    const char* name;
    const char* slug;
  } kCases[] = {
      {"a.-b", "a-b"},  {"a-.b", "a-b"},  {"a.b", "a-b"},    {"a-.-b", "a-b"},
      {"a--.b", "a-b"}, {"a.--b", "a-b"}, {"a.-.-b", "a-b"}, {"Backup.-Sh", "backup-sh"},
      {"x.-", "x"},     {".-x", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitorSlugFor(std::vector<std::string>{c.name}), c.slug);
  }
}

TEST(WantsEntry, ByDefaultWhenTheJobFailedOrPrinted) {
  // One byte of output from a successful job is enough under kOutputOrFailure, while kFailure
  // ignores even 10 bytes. The signal and the failed start show that failure means more than a
  // nonzero exit status. kNever wins over both a failure and output.
  const struct {
    EntryWhen when;
    JobOutcome outcome;
    std::uint64_t output;
    bool wanted;
  } kCases[] = {
      {EntryWhen::kOutputOrFailure, exited(0), 0, false},
      {EntryWhen::kOutputOrFailure, exited(0), 1, true},
      {EntryWhen::kOutputOrFailure, exited(1), 0, true},
      {EntryWhen::kOutputOrFailure, signaled(SIGKILL), 0, true},
      {EntryWhen::kOutputOrFailure, notStarted(ENOENT), 0, true},
      {EntryWhen::kFailure, exited(0), 10, false},
      {EntryWhen::kFailure, exited(2), 0, true},
      {EntryWhen::kAlways, exited(0), 0, true},
      {EntryWhen::kNever, exited(2), 10, false},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wantsEntry(kCases[i].when, kCases[i].outcome, kCases[i].output), kCases[i].wanted);
  }
}

TEST(SummaryLine, SaysHowTheJobEnded) {
  const std::vector<std::string> command = {"backup", "--all"};
  EXPECT_EQ(summaryLine(command, exited(0)), "backup --all succeeded");
  EXPECT_EQ(summaryLine(command, exited(3)), "backup --all failed with exit status 3");
  EXPECT_EQ(summaryLine(command, signaled(SIGTERM)), "backup --all was killed by SIGTERM");
  EXPECT_EQ(summaryLine(command, notStarted(ENOENT)),
            "backup --all could not be run: no such file or directory");
  // 90 seconds are more than a minute but not a whole number of them, so they stay seconds. The
  // signal goes unnamed, as SIGTERM without a grace kill is just the way the limit was enforced.
  EXPECT_EQ(summaryLine(command, timedOut(SIGTERM, milliseconds(90'000), false)),
            "backup --all timed out after 90 seconds");
  // The third argument is the grace, and it shows only when the outcome says the kill came after
  // it. The calls above leave it to its default.
  EXPECT_EQ(
      summaryLine(command, timedOut(SIGKILL, milliseconds(120'000), true), milliseconds(1500)),
      "backup --all timed out after 2 minutes, killed by SIGKILL after a grace of 1.5 seconds");
  // A job can catch SIGTERM and exit with 0. The kind and code then look like success, so the
  // timeout has to be checked before them: the job still counts as failed and its status is 124,
  // the value timeout(1) uses as well.
  JobOutcome trapped = timedOut(SIGTERM, milliseconds(3'600'000), false);
  trapped.kind = JobOutcome::Kind::kExited;
  trapped.code = 0;
  EXPECT_EQ(summaryLine(command, trapped), "backup --all timed out after 1 hour");
  EXPECT_TRUE(failed(trapped));
  EXPECT_EQ(exitStatusFor(trapped), 124);
  // The status stays 124 even when SIGKILL ended the job, so a caller sees one value for a timeout
  // however the process went down.
  EXPECT_EQ(exitStatusFor(timedOut(SIGKILL, milliseconds(1000), true)), 124);
}

TEST(DurationWords, WholeUnitsElseSeconds) {
  // The largest unit that divides the duration exactly is used: 7,200,000 ms are 2 hours, but
  // 5,400,000 ms are 1.5 hours and so become 90 minutes. What is no whole second is a decimal
  // without trailing zeros, 250 ms being 0.25. Zero divides by each unit and must still read "0
  // seconds", and only exactly one takes the singular.
  const struct {
    long long millis;
    const char* words;
  } kCases[] = {
      {1000, "1 second"},     {90'000, "90 seconds"},    {60'000, "1 minute"},
      {7'200'000, "2 hours"}, {5'400'000, "90 minutes"}, {1500, "1.5 seconds"},
      {250, "0.25 seconds"},  {1, "0.001 seconds"},      {0, "0 seconds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(durationWords(milliseconds(c.millis)), c.words);
  }
}

TEST(EntryMessage, TheOutputAndForATimeoutTheSummary) {
  // Output stands alone when the job ended by itself, and the summary fills in when there was
  // none. After a timeout the summary follows the output in brackets, so that it can be told from
  // what the job printed; "work" without a line end first gets one, which keeps the note on its
  // own line. With no output there is nothing to set it apart from, so the brackets go.
  const struct {
    const char* name;
    std::string kept;
    JobOutcome outcome;
    std::string message;
  } kCases[] = {
      {"output", "done\n", exited(0), "done\n"},
      {"no output", "", exited(3), "S\n"},
      {"timed out", "working\n", timedOut(SIGTERM, milliseconds(1000), false),
       "working\n[quillpost-run: S]\n"},
      {"timed out mid-line", "work", timedOut(SIGTERM, milliseconds(1000), false),
       "work\n[quillpost-run: S]\n"},
      {"timed out silent", "", timedOut(SIGTERM, milliseconds(1000), false), "S\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryMessage(c.kept, "S", c.outcome), c.message);
  }
}

TEST(RunIdFor, TheInvocationIdWhenItIsOne) {
  const std::string fresh = "0123456789abcdef0123456789abcdef";
  // An invocation ID is taken only as 32 hexadecimal digits without dashes, and capitals are
  // lowered so that one run has one spelling. The other values fall back to the fresh ID instead
  // of failing: the variable may be unset, empty or set by something else. The case starting with
  // "z" has the right length, so it tests the digits alone.
  const struct {
    const char* name;
    std::optional<std::string_view> invocationId;
    std::string runId;
  } kCases[] = {
      {"none", std::nullopt, fresh},
      {"systemd's", "8f3b1e2c4d5a69788796a5b4c3d2e1f0", "8f3b1e2c4d5a69788796a5b4c3d2e1f0"},
      {"in capitals", "8F3B1E2C4D5A69788796A5B4C3D2E1F0", "8f3b1e2c4d5a69788796a5b4c3d2e1f0"},
      {"empty", "", fresh},
      {"too short", "8f3b1e2c", fresh},
      {"in UUID form", "8f3b1e2c-4d5a-6978-8796-a5b4c3d2e1f0", fresh},
      {"not hexadecimal", "zf3b1e2c4d5a69788796a5b4c3d2e1f0", fresh},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runIdFor(c.invocationId, fresh), c.runId);
  }
}

// The start time is 14:05:09 UTC on 2026-03-01, and the fixed zone of 3600 s makes it
// 15:05:09+01:00. A fixed offset keeps the expected text independent of the machine's zone. The
// 5000 output bytes are a figure of their own, not the size of any text a test passes.
RunRecord record(const std::vector<std::string>& command, JobOutcome outcome) {
  return {.command = command,
          .monitorSlug = "nightly",
          .outcome = outcome,
          .startedAt = absl::FromUnixSeconds(1772373909),
          .zone = absl::FixedTimeZone(3600),
          .outputBytes = 5000,
          .droppedBytes = 0,
          .version = "v1.2.3",
          .runId = "8f3b1e2c4d5a69788796a5b4c3d2e1f0",
          .killAfter = milliseconds(10'000)};
}

TEST(EntryFields, NameTheJobAndHowItEnded) {
  const std::vector<std::string> command = {"backup", "a b"};
  RunRecord run = record(command, exited(3));
  run.droppedBytes = 42;
  // The whole map is compared, so a field too many fails as well as one missing. That is how an
  // exited job is shown to carry no signal, error or timeout field. The subject is quoted for a
  // shell, which keeps "a b" recognizable as one argument.
  EXPECT_EQ(entryFields(run), (std::map<std::string, std::string>{
                                  {"SUBJECT", "backup 'a b'"},
                                  {"SYSLOG_IDENTIFIER", "quillpost-run"},
                                  {"QUILLPOST_VERSION", "v1.2.3"},
                                  {"QUILLPOST_MONITOR", "nightly"},
                                  {"QUILLPOST_DURATION", "1.004"},
                                  {"QUILLPOST_STARTED", "2026-03-01T15:05:09+01:00"},
                                  {"QUILLPOST_OUTPUT_BYTES", "5000"},
                                  {"QUILLPOST_OUTPUT_DROPPED", "42"},
                                  {"QUILLPOST_EXIT_STATUS", "3"},
                                  {"QUILLPOST_RUN_ID", "8f3b1e2c4d5a69788796a5b4c3d2e1f0"},
                              }));
  // Priorities are syslog levels: 3 (error) for a failure, and 6 (informational) for the success
  // checked at the end.
  EXPECT_EQ(entryPriority(run.outcome), 3);
  const auto killed = entryFields(record(command, signaled(SIGTERM)));
  EXPECT_EQ(killed.at("QUILLPOST_SIGNAL"), "SIGTERM");
  // An exit status beside a signal would be misleading, since a killed process has none.
  EXPECT_FALSE(killed.contains("QUILLPOST_EXIT_STATUS"));
  const auto missing = entryFields(record(command, notStarted(ENOENT)));
  EXPECT_EQ(missing.at("QUILLPOST_ERROR"), "no such file or directory");
  EXPECT_FALSE(missing.contains("QUILLPOST_TIMED_OUT"));
  const auto late = entryFields(record(command, timedOut(SIGKILL, milliseconds(2500), true)));
  // Durations in fields have three decimals, so 2500 ms give "2.500", unlike the summary's words,
  // which would say 2.5 seconds.
  EXPECT_EQ(late.at("QUILLPOST_TIMED_OUT"), "2.500");
  EXPECT_EQ(late.at("QUILLPOST_SIGNAL"), "SIGKILL");
  EXPECT_EQ(entryPriority(exited(0)), 6);
}

TEST(BoundedCommandLine, CutsALongCommandLineWithANote) {
  // The limit counts bytes of the quoted text, and the note comes on top of it. "backup 'a b'" has
  // 12 bytes, so a limit of 11 drops just the closing quote. The quoted café has 7 bytes, its last
  // letter taking two: a limit of 5 falls between those, so the cut moves back to 4 and drops 3,
  // while a limit of 6 falls right after the letter and drops only the quote.
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::size_t limit;
    std::string text;
  } kCases[] = {
      {"fits", {"backup", "a b"}, 12, "backup 'a b'"},
      {"one byte over",
       {"backup", "a b"},
       11,
       "backup 'a b [quillpost-run: 1 bytes of the command line dropped]"},
      // Quoted: "'caf\xc3\xa9'".
      {"not inside a character",
       {"caf\xc3\xa9"},
       5,
       "'caf [quillpost-run: 3 bytes of the command line dropped]"},
      {"a character that fits",
       {"caf\xc3\xa9"},
       6,
       "'caf\xc3\xa9 [quillpost-run: 1 bytes of the command line dropped]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundedCommandLine(c.command, c.limit), c.text);
  }
}

// A job of 60,000 arguments made a failure event of 1.9 MB, its command line
// twice (message and extra.command), which Sentry refuses above 1 MB. The
// command line is cut in the event; the entry's SUBJECT keeps it whole.
TEST(FailureEvent, SixtyThousandArgumentsMadeAnEventAboveSentrysLimit) {
  std::vector<std::string> command = {"/usr/local/bin/archive"};
  for (int i = 0; i < 60000; ++i) command.push_back("/srv/data/file-" + std::to_string(i) + ".dat");
  const std::string whole = base::shellCommandLine(command);
  // Guards the test itself: if the command line were no longer above 1 MiB, the size checks below
  // would prove nothing. The arguments, mostly 24 bytes and a space, add up to about 1.49 MB.
  ASSERT_GT(whole.size(), 1u << 20);
  // The output at its worst: every byte a control character that JSON
  // writes as six.
  const std::string output(2 * kEventOutputLimit, '\x01');
  const nlohmann::json event = failureEvent(record(command, exited(1)), output);
  // The serialized size is measured, not the length of the strings, because escaping happens in
  // dump() and can multiply the output by six.
  EXPECT_LT(event.dump().size(), 128u << 10);
  const std::string message = event["message"];
  EXPECT_TRUE(message.starts_with("/usr/local/bin/archive /srv/data/file-0.dat "))
      << message.substr(0, 60);
  // The ending must survive the cut: only the command line is shortened, so the message still says
  // how the job failed.
  EXPECT_TRUE(message.ends_with(" bytes of the command line dropped] failed with exit status 1"))
      << message;
  // The 100 bytes leave room for what follows the cut command line: the note with a seven-digit
  // count and " failed with exit status 1" take about 85.
  EXPECT_LE(message.size(), kEventCommandLimit + 100);
  const std::string extraCommand = event["extra"]["command"];
  // The command line is plain ASCII, so the cut lands exactly on the limit and need not move back
  // to a character's start. The note counts what is left, which makes kept and dropped bytes add
  // up to the whole.
  EXPECT_EQ(extraCommand, whole.substr(0, kEventCommandLimit) + " [quillpost-run: " +
                              std::to_string(whole.size() - kEventCommandLimit) +
                              " bytes of the command line dropped]");
  EXPECT_EQ(entryFields(record(command, exited(1))).at("SUBJECT"), whole);
}

TEST(FailureEvent, CarriesTheBoundedOutputStatusAndCommand) {
  const std::vector<std::string> command = {"backup"};
  // Ten bytes more than the limit, with the first ten different from the rest, so that the checks
  // below can tell whether the beginning was kept.
  const std::string output = std::string(10, 'a') + std::string(kEventOutputLimit, 'z');
  const nlohmann::json event = failureEvent(record(command, signaled(SIGKILL)), output);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], "backup was killed by SIGKILL");
  // A list of pairs that each start with a string becomes a JSON object, and the comparison covers
  // it whole: no exit_status or timed_out tag may appear for a plain signal.
  EXPECT_EQ(event["tags"], nlohmann::json({{"monitor.slug", "nightly"},
                                           {"run_id", "8f3b1e2c4d5a69788796a5b4c3d2e1f0"},
                                           {"signal", "SIGKILL"}}));
  EXPECT_EQ(event["contexts"]["monitor"]["slug"], "nightly");
  // The flat list of two strings is a JSON array, not an object. Sentry groups events by
  // fingerprint, so failures of one monitor fall together whatever their message says.
  EXPECT_EQ(event["fingerprint"], nlohmann::json({"quillpost-run", "nightly"}));
  const nlohmann::json& extra = event["extra"];
  EXPECT_EQ(extra["command"], "backup");
  EXPECT_EQ(extra["signal"], "SIGKILL");
  // This is the record's count, not the length of the output passed in, so the event reports what
  // the job wrote even if less of it was kept.
  EXPECT_EQ(extra["output_bytes"], 5000);
  EXPECT_EQ(extra["duration"], "0.020");
  EXPECT_EQ(extra["started"], "2026-03-01T15:05:09+01:00");
  const std::string kept = extra["output"];
  EXPECT_TRUE(kept.starts_with("aaaaaaaaaazzz")) << kept.substr(0, 20);
  EXPECT_NE(kept.find("[quillpost-run: 10 bytes of output dropped]"), std::string::npos);
  // The note itself takes 43 bytes here, and 64 leave a little room for line breaks around it.
  EXPECT_LE(kept.size(), kEventOutputLimit + 64);

  const nlohmann::json exitedEvent = failureEvent(record(command, exited(4)), "");
  // Tag values are strings, so the status is "4" here and the number 4 under extra. A timed_out
  // tag is left out rather than set to false.
  EXPECT_EQ(exitedEvent["tags"]["exit_status"], "4");
  EXPECT_EQ(exitedEvent["extra"]["exit_status"], 4);
  EXPECT_FALSE(exitedEvent["tags"].contains("timed_out"));

  const nlohmann::json late =
      failureEvent(record(command, timedOut(SIGKILL, milliseconds(2000), true)), "");
  // The grace in the message comes from the record's killAfter of 10,000 ms. The limit of 2000 ms
  // comes from the outcome.
  EXPECT_EQ(late["message"],
            "backup timed out after 2 seconds, killed by SIGKILL after a grace of 10 seconds");
  EXPECT_EQ(late["tags"]["timed_out"], "true");
  EXPECT_EQ(late["extra"]["timed_out_after"], "2.000");
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

TEST(SkippedLine, NamesTheRunThatHoldsTheLock) {
  const std::vector<std::string> command = {"backup", "--all"};
  const LockHolder holder{
      .runId = "8f3b1e2c4d5a69788796a5b4c3d2e1f0", .pid = "4242", .since = "2026-03-01T03:00:00Z"};
  // waited separates a run that gave up at once from one that waited for the lock first, and its
  // length goes through the same wording as other durations. The empty holder stands for a lock
  // already taken whose holder has not yet written its details: the line must then still make
  // sense, without an empty run ID or PID in it.
  const struct {
    const char* name;
    LockHolder holder;
    std::optional<std::chrono::milliseconds> waited;
    const char* line;
  } kCases[] = {
      {"skipped", holder, std::nullopt,
       "backup --all skipped: run 8f3b1e2c4d5a69788796a5b4c3d2e1f0 (PID 4242) of monitor nightly "
       "has held its lock since 2026-03-01T03:00:00Z"},
      {"after a wait", holder, std::chrono::minutes(5),
       "backup --all skipped after waiting 5 minutes for the lock: run "
       "8f3b1e2c4d5a69788796a5b4c3d2e1f0 (PID 4242) of monitor nightly has held its lock since "
       "2026-03-01T03:00:00Z"},
      {"a holder that wrote nothing yet",
       {},
       std::nullopt,
       "backup --all skipped: another run of monitor nightly holds its lock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skippedLine(command, "nightly", c.holder, c.waited), c.line);
  }
  // QUILLPOST_RUN_ID is the skipped run's own ID, and the holder's goes in a separate field, so
  // the two runs can be linked but not confused. There is no exit status or duration, because the
  // command did not run.
  EXPECT_EQ(skippedFields(command, "nightly", "0123", holder),
            (std::map<std::string, std::string>{
                {"SUBJECT", "backup --all"},
                {"SYSLOG_IDENTIFIER", "quillpost-run"},
                {"QUILLPOST_MONITOR", "nightly"},
                {"QUILLPOST_RUN_ID", "0123"},
                {"QUILLPOST_SKIPPED", "locked"},
                {"QUILLPOST_LOCK_HOLDER_RUN_ID", "8f3b1e2c4d5a69788796a5b4c3d2e1f0"},
                {"QUILLPOST_LOCK_HOLDER_PID", "4242"},
                {"QUILLPOST_LOCK_HOLDER_SINCE", "2026-03-01T03:00:00Z"},
            }));
}

}  // namespace
}  // namespace runner
