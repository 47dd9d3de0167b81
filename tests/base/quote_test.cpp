#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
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
      {"back\\slash", "back\\slash"},  // a backslash alone stays bare
      {"del\x7f", "del\x7f"},          // so does DEL
      {"del\x7f ", "\"del\\x7f \""},   // ...and is escaped once quoted
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1f", "\"\\x01\\x1f\""},
      {"bad\xff", "\"bad\\xff\""},               // invalid UTF-8
      {"\xe2\x82", "\"\\xe2\\x82\""},            // a cut-off sequence, byte by byte
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // printable non-ASCII stays bare
      {"\xe2\x98\x83", "\xe2\x98\x83"},          // a symbol (So)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // U+FFFD forces quotes, written as itself
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},       // U+00A0 is white space and not printable
      {"\xe3\x80\x80", "\"\\u3000\""},           // ideographic space
      {"\xc2\x85", "\"\\u0085\""},               // NEL
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},       // zero-width space (Cf)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},   // language tag (Cf) above U+FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // emoji (So)
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteIfNeeded(c.in), c.out);
  }
}

TEST(Quoted, AlwaysQuotes) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"EOF", "\"EOF\""},
      {"", "\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::quoted(c.in), c.out);
  }
}

TEST(MaskUrlPassword, HidesWhatStandsBetweenTheUserAndTheLastAt) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"https://pub:SECRET@host/1", "https://pub:xxxxx@host/1"},
      {"https://pub@host/1", "https://pub@host/1"},
      {"https://pub:a@b:c@host:8080/1", "https://pub:xxxxx@host:8080/1"},
      {"pub:SECRET@host", "pub:xxxxx@host"},
      {"yes", "yes"},
      {"a@b", "a@b"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskUrlPassword(c.in), c.out);
  }
}

TEST(ShellCommandLine, QuotesWhatAShellWouldReadOtherwise) {
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } kCases[] = {
      {{"systemctl", "status", "--", "backup.service"}, "systemctl status -- backup.service"},
      {{"journalctl", "_SYSTEMD_INVOCATION_ID=0123abcd", "-o", "short-iso"},
       "journalctl _SYSTEMD_INVOCATION_ID=0123abcd -o short-iso"},
      {{"systemctl", R"(archive@my\x20disk.service)"}, R"(systemctl 'archive@my\x20disk.service')"},
      {{"echo", "it's"}, R"(echo 'it'\''s')"},
      {{"echo", "$(id)", "a b", "*", ""}, "echo '$(id)' 'a b' '*' ''"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(shellCommandLine(c.argv), c.line);
  }
}

TEST(ShellCommandLine, QuotesWordsAShellWouldSplit) {
  const std::vector<std::string> command = {"/bin/sh", "-c", "echo 'hi' > /tmp/x", "", "a=b,c"};
  EXPECT_EQ(shellCommandLine(command), "/bin/sh -c 'echo '\\''hi'\\'' > /tmp/x' '' a=b,c");
}

}  // namespace
}  // namespace base
