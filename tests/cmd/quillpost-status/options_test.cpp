/*
 * Checks how the command line becomes StatusOptions or an answer to print, and how the text of
 * --since becomes a time. Both readers return a variant, so each test first asserts which
 * alternative it holds and only then reads it. The expected messages are compared in full, so a
 * change of wording has to be made here too.
 */
#include "cmd/quillpost-status/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace status {
namespace {

// The words live only until this returns, so the options read from them must not point into them.
std::variant<StatusOptions, app::Answer> readWords(std::vector<std::string> words) {
  // Stands in the place of argv[0]. It goes in before any pointer is taken, since inserting can
  // move the strings and leave earlier pointers dangling.
  words.insert(words.begin(), "quillpost-status");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return readStatusOptions(argv, "1.2.3");
}

// Covers both ways of giving a value, "--since 7d" and "--recent=20". The first command line
// leaves out the watch options and so pins their defaults; the second overrides them.
TEST(ReadStatusOptions, ReadsEachOption) {
  const auto read =
      readWords({"--since", "7d", "--recent=20", "--json", "--directory", "/j", "backup"});
  ASSERT_TRUE(std::holds_alternative<StatusOptions>(read));
  const StatusOptions& options = std::get<StatusOptions>(read);
  EXPECT_EQ(options.since, "7d");
  EXPECT_EQ(options.recent, 20u);
  EXPECT_TRUE(options.json);
  EXPECT_FALSE(options.summary);
  EXPECT_EQ(options.directory, "/j");
  EXPECT_EQ(options.nameFilter, "backup");
  EXPECT_FALSE(options.watch);
  EXPECT_EQ(options.stateFile, "/var/lib/quillpost/watch.state");
  EXPECT_EQ(options.spool, "/var/lib/quillpost-forwarder");
  EXPECT_EQ(options.spoolBound, absl::Hours(1));

  const auto watch =
      readWords({"--watch", "--state-file=/tmp/s", "--spool", "/sp", "--spool-bound=30m"});
  ASSERT_TRUE(std::holds_alternative<StatusOptions>(watch));
  EXPECT_TRUE(std::get<StatusOptions>(watch).watch);
  EXPECT_EQ(std::get<StatusOptions>(watch).stateFile, "/tmp/s");
  EXPECT_EQ(std::get<StatusOptions>(watch).spool, "/sp");
  EXPECT_EQ(std::get<StatusOptions>(watch).spoolBound, absl::Minutes(30));
}

// A wrong command line ends with status 2 and the problem followed by the usage text on standard
// error. A flag given a value, as in --json=yes, is refused as unknown, and 0 and 101 lie just
// outside the range of --recent.
TEST(ReadStatusOptions, NamesWhatIsWrong) {
  const struct {
    std::vector<std::string> words;
    const char* problem;
  } kCases[] = {
      {{"--frob"}, "--frob: unknown option"},
      {{"--json=yes"}, "--json: unknown option"},
      {{"--since"}, "--since: needs a value"},
      {{"--recent", "0"}, "--recent: expected a whole number from 1 to 100, got \"0\""},
      {{"--recent", "101"}, "--recent: expected a whole number from 1 to 100, got \"101\""},
      {{"--json", "--summary"}, "--json and --summary: give one of them"},
      {{"--watch", "backup"}, "--watch: takes no NAME, --json or --summary"},
      {{"a", "b"}, "NAME: give one name at most"},
      {{"--spool-bound", "0m"}, "--spool-bound: expected a span such as 30m, 2h or 1d, got \"0m\""},
      {{"--spool-bound", "soon"},
       "--spool-bound: expected a span such as 30m, 2h or 1d, got \"soon\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.problem);
    const auto read = readWords(c.words);
    ASSERT_TRUE(std::holds_alternative<app::Answer>(read));
    const app::Answer& answer = std::get<app::Answer>(read);
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.standardError,
              "quillpost-status: " + std::string(c.problem) + "\n" + usageText());
  }
  // The version is an answer as well, but it goes to standard output.
  const auto version = readWords({"--version"});
  ASSERT_TRUE(std::holds_alternative<app::Answer>(version));
  EXPECT_EQ(std::get<app::Answer>(version).standardOutput, "quillpost-status 1.2.3\n");
}

TEST(ReadSince, TakesSpansDaysAndTimes) {
  // One hour ahead of UTC, so that local and UTC readings differ. A bare 2026-12-17 means local
  // midnight, 23:00 UTC on the 16th, which is 28 hours before `now`. With 03:00 it is 25 hours
  // before, and with a trailing Z exactly 24.
  const absl::TimeZone zone = absl::FixedTimeZone(3600);
  const absl::Time now = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC
  const struct {
    const char* text;
    // A number without a unit and a negative span are both refused.
    std::optional<absl::Time> time;  // none: refused
  } kCases[] = {
      {"90s", now - absl::Seconds(90)},
      {"30m", now - absl::Minutes(30)},
      {"12h", now - absl::Hours(12)},
      {"7d", now - absl::Hours(7 * 24)},
      {"2w", now - absl::Hours(14 * 24)},
      {"2026-12-17", absl::FromUnixSeconds(1'797'562'800 - 28 * 3600)},
      {"2026-12-17 03:00", absl::FromUnixSeconds(1'797'562'800 - 25 * 3600)},
      {"2026-12-17 03:00:30", absl::FromUnixSeconds(1'797'562'800 - 25 * 3600 + 30)},
      {"2026-12-17T03:00:00Z", now - absl::Hours(24)},
      {"yesterday", std::nullopt},
      {"7", std::nullopt},
      {"-7d", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = readSince(c.text, now, zone);
    if (c.time) {
      ASSERT_TRUE(std::holds_alternative<absl::Time>(read));
      EXPECT_EQ(std::get<absl::Time>(read), *c.time);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read),
                "--since: expected 12h, 7d, 2026-12-17 or 2026-12-17 03:00, got \"" +
                    std::string(c.text) + "\"");
    }
  }
}

}  // namespace
}  // namespace status
