/*
 * Checks the one-line diagnostic format: a local date and time, the level ERROR, the bare message,
 * then key=value attributes in the order given. The cases run from ordinary messages, through a
 * zone other than UTC, to a message and value of arbitrary bytes. Each passes an explicit time and
 * zone, so no result depends on the clock or the machine's own zone.
 */
#include "diag/logline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"

namespace diag {
namespace {

TEST(FormatDiagnosticLine, WritesTheWholeLine) {
  absl::TimeZone utc = absl::UTCTimeZone();
  // The 987 milliseconds must be dropped, not rounded: the expected lines say 14:05:09, not
  // 14:05:10.
  absl::Time when =
      absl::FromCivil(absl::CivilSecond(2026, 3, 1, 14, 5, 9), utc) + absl::Milliseconds(987);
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
  // Tokyo is nine hours ahead of UTC, so 20:00 on 31 December becomes 05:00 on 1 January and the
  // year changes too.
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Tokyo", &tokyo));
  absl::Time when = absl::FromCivil(absl::CivilSecond(2026, 12, 31, 20, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(formatDiagnosticLine(when, tokyo, "m", {}), "2027/01/01 05:00:00 ERROR m\n");
}

TEST(FormatDiagnosticLine, TakesAnyBytesWithoutSplittingTheLine) {
  std::string value(4 << 20, '\0');
  // As 7919 is odd, any 256 neighbouring bytes hold each byte value once, quotes, backslashes,
  // line feeds and NUL included.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7919 % 256);
  Attribute attr{"error", value};
  std::string line =
      formatDiagnosticLine(absl::UnixEpoch(), absl::UTCTimeZone(), value, {&attr, 1});
  // The message goes in unchanged; the quoted value holds no raw line feed.
  std::string quoted = line.substr(line.find(" error=\"", 26 + value.size()));
  // The search above starts at 26 plus the message's size, because the date and time take 19 bytes
  // and " ERROR " takes 7; a match inside the message itself cannot be found. From there on, the
  // first line feed must be the line's last byte.
  EXPECT_EQ(quoted.find('\n'), quoted.size() - 1);
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace diag
