/*
 * Runs start-up against an in-memory file system and a fixed clock, and checks both what it
 * returns and what it writes to standard error. The two policies are set against each other:
 * kFatalStop gives back the first failure as an error, while kBuiltInDefaults logs each failure,
 * collects its text and carries on. Failures can come from the settings, then the version, then
 * Sentry, and the tests rely on that order. Since the version fails in every run here, even a run
 * with good settings has one failure to report.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/field_names.hpp"
#include "fake_file_system.hpp"

namespace app {
namespace {

// A host whose clock stands at 2026-03-01 14:05:09 UTC.
base::Host testHost(base::Environment environment) {
  base::Host host;
  host.environment = std::move(environment);
  host.clock = [] { return absl::FromUnixSeconds(1772373909); };
  return host;
}

// What start-up writes to standard error, and what it gives.
struct Outcome {
  std::string lines;
  base::Result<Started> started;
};

Outcome startWith(StartupPolicy policy, const base::Host& host, const base::FileSystem& files) {
  ::testing::internal::CaptureStderr();
  // Has to finish before the captured text is fetched below, or its lines would be lost from the
  // outcome.
  base::Result<Started> started = startUp(policy, host, files);
  return {::testing::internal::GetCapturedStderr(), std::move(started)};
}

// Time stamp and level that open each expected log line; the time is that of testHost's clock.
constexpr char kLine[] = "2026/03/01 14:05:09 ERROR ";

// This test binary carries no version record: every start-up meets that
// failure after the settings.
TEST(StartUp, UnderItsOwnNameTheFirstFailureStops) {
  base::FakeFileSystem files;
  files.files["/etc/quillpost.toml"] = "[";
  const struct {
    const char* name;
    base::Environment environment;
    bool brokenFile;
    std::string failure;
    // How the output begins, or "" when nothing may be written. Under this policy only the
    // unreadable file gets a line of its own; the other failures are found in the returned error
    // alone.
    std::string lines;
  } kCases[] = {
      {"a broken file",
       {},
       true,
       "While parsing config: toml: ",
       std::string(kLine) + "Error reading configuration file path=/etc/quillpost.toml error="},
      {"a value that does not decode",
       {{"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED", "yes"}},
       false,
       "unmarshal: decoding failed",
       ""},
      {"no version record", {}, false, "unable to read debug info", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem caseFiles;
    // Copied only for the case that wants the broken file; the others run without any
    // configuration file.
    if (c.brokenFile) caseFiles = files;
    const Outcome outcome =
        startWith(StartupPolicy::kFatalStop, testHost(c.environment), caseFiles);
    ASSERT_FALSE(outcome.started);
    // A settings failure has to win over the version failure that would follow it. Only the
    // beginning is compared, which leaves the parser's own wording open.
    EXPECT_TRUE(outcome.started.error().message().starts_with(c.failure))
        << outcome.started.error().message();
    // Tested apart, because every text starts with "" and the prefix check would then accept any
    // output.
    if (c.lines.empty()) {
      EXPECT_EQ(outcome.lines, "");
    } else {
      EXPECT_TRUE(outcome.lines.starts_with(c.lines)) << outcome.lines;
    }
  }
}

TEST(StartUp, WithBuiltInDefaultsEachFailureIsALineAndTheRunGoesOn) {
  const struct {
    const char* name;
    base::Environment environment;
    std::string file;  // /etc/quillpost.toml, when not empty
    // Beginning of the case's own log line, without time and level; firstFailure is the text
    // looked for in the collected failures.
    std::string firstLine;
    std::string firstFailure;
  } kCases[] = {
      {"a broken file",
       {},
       "[\n",
       "Error reading configuration file path=/etc/quillpost.toml",
       "While parsing config: toml: "},
      {"a value that does not decode",
       {{"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED", "yes"}},
       "",
       "Error loading configuration error=\"unmarshal: ",
       "unmarshal: "},
      {"an invalid DSN in the file",
       {},
       "[destinations]\njournal_enabled = false\nsentry_enabled = true\n[sentry]\ndsn = \"x\"\n",
       "Error starting Sentry error=\"sentry.init: [Sentry] DsnParseError: ",
       "sentry.init: "},
      {"an invalid SENTRY_DSN",
       {{"SENTRY_DSN", "ftp://k@h/1"}},
       "",
       "Error starting Sentry error=\"sentry.init: [Sentry] DsnParseError: invalid scheme\"",
       "sentry.init: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    if (!c.file.empty()) files.files["/etc/quillpost.toml"] = c.file;
    const Outcome outcome =
        startWith(StartupPolicy::kBuiltInDefaults, testHost(c.environment), files);
    ASSERT_TRUE(outcome.started) << outcome.started.error().message();
    const Started& started = *outcome.started;
    // The settings the run goes on with: the built-in defaults.
    EXPECT_TRUE(started.configuration.destinations.journalEnabled);
    // The case with the DSN "x" in its file shows how far the fallback goes: that file parses and
    // turns the journal off and Sentry on, yet after Sentry fails to start all three settings are
    // back at their defaults, not just the DSN.
    EXPECT_FALSE(started.configuration.destinations.sentryEnabled);
    EXPECT_EQ(started.configuration.sentry.dsn, "");
    EXPECT_FALSE(started.client.delivers());
    EXPECT_EQ(started.version, "");
    // The case's own line, and the version's, in the order of start-up:
    // settings, version, Sentry.
    const std::size_t own = outcome.lines.find(kLine + c.firstLine);
    const std::size_t version = outcome.lines.find(
        std::string(kLine) + "Error reading version error=\"unable to read debug info\"\n");
    // Both lines must be found before their positions are compared: npos is the largest value, so
    // an absent Sentry line would pass as one that comes after the version's.
    ASSERT_NE(own, std::string::npos) << outcome.lines;
    ASSERT_NE(version, std::string::npos) << outcome.lines;
    // The Sentry cases expect their line after the version's, the settings cases before it.
    const bool sentry = c.firstFailure == "sentry.init: ";
    EXPECT_EQ(own < version, !sentry) << outcome.lines;
    // Searched for, not compared whole, since the text also holds the version failure.
    EXPECT_NE(started.failures.find(c.firstFailure), std::string::npos) << started.failures;
    EXPECT_NE(started.failures.find("unable to read debug info"), std::string::npos);
    const std::map<std::string, std::string> fields = sharedFields(started);
    // The shared fields carry the failures word for word, and the version is present even when
    // empty: at() would throw if its key were left out.
    EXPECT_EQ(fields.at(std::string(base::field::kStartupError)), started.failures);
    EXPECT_EQ(fields.at(std::string(base::field::kVersion)), "");
  }
}

TEST(StartUp, SettingsThatLoadAreKept) {
  base::FakeFileSystem files;
  files.files["/etc/quillpost.toml"] = "[destinations]\njournal_enabled = false\n";
  const Outcome outcome = startWith(StartupPolicy::kBuiltInDefaults, testHost({}), files);
  ASSERT_TRUE(outcome.started);
  // Off in the file but on by default, so this value proves that a version failure alone does not
  // throw away loaded settings.
  EXPECT_FALSE(outcome.started->configuration.destinations.journalEnabled);
  // An exact match: no other failure was collected.
  EXPECT_EQ(outcome.started->failures, "unable to read debug info");
}

}  // namespace
}  // namespace app
