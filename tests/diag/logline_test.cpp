#include "diag/logline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace diag {
namespace {

TEST(QuoteIfNeeded, FollowsTheQuotingRules) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"EOF", "EOF"},
      {"could not initialize socket to journald", "\"could not initialize socket to journald\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},        // a backslash alone stays bare
      {"del\x7f", "del\x7f"},                // so does DEL
      {"del\x7f ", "\"del\\x7f \""},         // ...and is escaped once quoted
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1f", "\"\\x01\\x1f\""},
      {"bad\xff", "\"bad\\xff\""},            // invalid UTF-8
      {"\xe2\x82", "\"\\xe2\\x82\""},         // a cut-off sequence, byte by byte
      {"caf\xc3\xa9", "caf\xc3\xa9"},         // printable non-ASCII stays bare
      {"\xe2\x98\x83", "\xe2\x98\x83"},       // a symbol (So)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // U+FFFD forces quotes, written as itself
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},    // U+00A0 is white space and not printable
      {"\xe3\x80\x80", "\"\\u3000\""},        // ideographic space
      {"\xc2\x85", "\"\\u0085\""},            // NEL
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},    // zero-width space (Cf)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""}, // language tag (Cf) above U+FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // emoji (So)
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteIfNeeded(c.in), c.out);
  }
}

TEST(FormatDiagnosticLine, WritesTheWholeLine) {
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::Time when = absl::FromCivil(absl::CivilSecond(2026, 3, 1, 14, 5, 9), utc) +
                    absl::Milliseconds(987);
  const struct {
    std::string message;
    std::vector<Attribute> attributes;
    std::string line;
  } kCases[] = {
      {"Error reading message from stdin",
       {{"error", "EOF"}},
       "2026/03/01 14:05:09 ERROR Error reading message from stdin error=EOF\n"},
      {"Error sending to journal",
       {{"error", "could not initialize socket to journald"}},
       "2026/03/01 14:05:09 ERROR Error sending to journal "
       "error=\"could not initialize socket to journald\"\n"},
      {"Error reading configuration file",
       {{"path", "/etc/brindle/quillpost.toml"}, {"error", "open x: permission denied"}},
       "2026/03/01 14:05:09 ERROR Error reading configuration file "
       "path=/etc/brindle/quillpost.toml error=\"open x: permission denied\"\n"},
      // The message is never quoted; odd keys are.
      {"a \"message\"\n", {{"", "v"}}, "2026/03/01 14:05:09 ERROR a \"message\"\n \"\"=v\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatDiagnosticLine(when, utc, c.message, c.attributes), c.line);
  }
}

TEST(FormatDiagnosticLine, UsesTheGivenZone) {
  absl::TimeZone tokyo;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Tokyo", &tokyo));
  absl::Time when = absl::FromCivil(absl::CivilSecond(2026, 12, 31, 20, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(formatDiagnosticLine(when, tokyo, "m", {}), "2027/01/01 05:00:00 ERROR m\n");
}

TEST(DiagnosticZone, FollowsTz) {
  absl::Time when = absl::FromCivil(absl::CivilSecond(2026, 7, 1, 12, 0, 0), absl::UTCTimeZone());
  const struct {
    const char* tz;  // nullptr: unset
    std::string hour;
  } kCases[] = {
      {"America/New_York", "08"}, {":Asia/Tokyo", "21"}, {"", "12"}, {"No/Such_Zone", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(absl::FormatTime("%H", when, diagnosticZone()), c.hour);
  }
  unsetenv("TZ");
}

TEST(FormatDiagnosticLine, TakesAnyBytesWithoutSplittingTheLine) {
  std::string value(4 << 20, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7919 % 256);
  Attribute attr{"error", value};
  std::string line = formatDiagnosticLine(absl::UnixEpoch(), absl::UTCTimeZone(), value, {&attr, 1});
  // The message goes in unchanged; the quoted value holds no raw line feed.
  std::string quoted = line.substr(line.find(" error=\"", 26 + value.size()));
  EXPECT_EQ(quoted.find('\n'), quoted.size() - 1);
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace diag
