/*
 * Checks UTF-8 validation and repair, decoding of the last character of a text, and the Unicode
 * case mappings. Ill-formed input is part of the contract throughout: sanitizing replaces it,
 * decoding reports it, and case mapping lets it pass.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(SanitizeUtf8, ReplacesEachByteOutsideAValidSequence) {
  // Each bad byte gets its own replacement, not each bad sequence: the cut-off "\xE2\x82" gives
  // two U+FFFD, and the four bytes above U+10FFFF give four.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"empty", "", ""},
      {"ascii", "cron: done", "cron: done"},
      {"NUL and controls stay", std::string("a\0b\x01\x7f", 5), std::string("a\0b\x01\x7f", 5)},
      {"two, three, four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + kR + "z"},
      {"Latin-1 byte", "caf\xE9", "caf" + kR},
      {"truncated at end", "x\xE2\x82", "x" + kR + kR},
      {"truncated before ASCII", "\xE2\x82z", kR + kR + "z"},
      {"overlong slash", "\xC0\xAF", kR + kR},
      {"overlong three-byte", "\xE0\x80\xAF", kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"never-used lead bytes", "\xF5\xFE\xFF", kR + kR + kR},
      {"valid after invalid", "\xFF\xC3\xA9", kR + "\xC3\xA9"},
      {"U+FFFD itself stays", kR, kR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeUtf8(c.in), c.out);
    // A text is valid exactly when sanitizing leaves it as it was. This also holds for a text that
    // already contains U+FFFD.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
  }
}

TEST(DecodeLast, TakesTheLastCharacterOrItsLastByte) {
  // A malformed end gives code -1 with size 1, so a caller that walks backwards still moves by one
  // byte. In the last case "\xC2\xA0" is complete without the 0x80, which is therefore a stray
  // byte.
  const struct {
    std::string text;
    std::int32_t code;
    std::size_t size;
  } kCases[] = {
      {"a", 'a', 1},
      {"x\xC2\xA0", 0xA0, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xA0", -1, 1},          // a continuation byte alone
      {"\xE3\x80", -1, 1},      // a cut-off sequence
      {"\xC2\xA0\x80", -1, 1},  // one continuation too many
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const DecodedChar last = decodeLast(c.text);
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.size, c.size);
  }
}

TEST(CaseMapping, FollowsUnicodeSimpleMappings) {
  // Mappings need not round-trip or keep the length: the three-byte Kelvin sign becomes the
  // one-byte "k", whose upper case is "K".
  const struct {
    const char* text;
    const char* lower;
    const char* upper;
  } kCases[] = {
      {"Journal_Enabled", "journal_enabled", "JOURNAL_ENABLED"},
      {"ÉTÉ", "été", "ÉTÉ"},
      {"dſn", "dſn", "DSN"},                  // the long s is a lower-case s
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},  // the Kelvin sign is an upper-case k
      {"bad\xff", "bad\xff", "BAD\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicodeLowerCased(c.text), c.lower);
    EXPECT_EQ(unicodeUpperCased(c.text), c.upper);
  }
}

}  // namespace
}  // namespace base
