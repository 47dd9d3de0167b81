/*
 * Checks the ASCII case, splitting, trimming, character class and number parsing helpers against
 * tables of inputs and exact results. Most tests loop over a local array, put the current input
 * into SCOPED_TRACE so that a failure names its case, and compare with EXPECT_EQ, so the remaining
 * cases still run. The character class test feeds in all 256 byte values instead. No state passes
 * between the tests.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

// Only ASCII letters change case; every other byte, UTF-8 sequences and
// control characters included, passes unchanged whatever the locale.
TEST(AsciiLowerCased, ChangesAsciiLettersOnly) {
  // The last case gives its length, 4, because a string_view made from the bare literal would end
  // at the NUL. The punctuation case holds the neighbours of the two letter ranges.
  const struct {
    std::string_view text;
    std::string_view lowered;
  } kCases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ABCXYZ abcxyz @[`{", "abcxyz abcxyz @[`{"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": only the T
      {std::string_view("A\0B\xFF", 4), std::string_view("a\0b\xFF", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asciiLowerCased(c.text), c.lowered);
  }
}

TEST(EqualsIgnoringAsciiCase, ComparesAsciiLettersWithoutCase) {
  // The unequal punctuation pairs differ only in bit 0x20, as the two cases of a letter do: '@' is
  // 0x40 and '`' is 0x60. The second bytes of "É" and "é", 0x89 and 0xA9, differ the same way. A
  // comparison that merely masked that bit would take them for equal.
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } kCases[] = {
      {"", "", true},
      {"Retry-After", "retry-after", true},
      {"X-SENTRY-RATE-LIMITS", "x-sentry-rate-limits", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      // '@' and '`' sit next to the letters: they are not letters' cases.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": bytes beyond ASCII must match
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
  }
}

TEST(Split, KeepsEveryPieceEmptyOnesIncluded) {
  // A text with n separators gives n + 1 pieces: "a,,b" has two commas and three pieces, and the
  // empty text gives one empty piece rather than an empty vector.
  const struct {
    std::string_view text;
    std::vector<std::string_view> pieces;
  } kCases[] = {
      {"", {""}},      {"a", {"a"}},      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {",", {"", ""}}, {"a,", {"a", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, ','), c.pieces);
  }
}

TEST(TrimBlanks, DropsSpacesAndTabsAtBothEnds) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } kCases[] = {
      {"", ""},
      {" \t ", ""},
      {"value", "value"},
      {" \tvalue\t ", "value"},
      {"a b\tc", "a b\tc"},
      // Only spaces and tabs: line ends and other white space stay.
      {"\r\nvalue\n", "\r\nvalue\n"},
      {"\vvalue\f", "\vvalue\f"},
      {"\xC2\xA0value", "\xC2\xA0value"},  // a no-break space is not a blank
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimBlanks(c.text), c.trimmed);
  }
}

TEST(CharacterClasses, FollowAsciiWhateverTheByte) {
  std::string digits, upper, lower, alpha, alnum, hex, blanks, caseChanged;
  // The bytes come in ascending order, so each string lists its class in byte order, and one
  // comparison shows both a missing member and a byte wrongly let in.
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, 128 to 255 become negative here, which would upset a careless table
    // index.
    const char c = static_cast<char>(i);
    if (isAsciiDigit(c)) digits += c;
    if (isAsciiUpper(c)) upper += c;
    if (isAsciiLower(c)) lower += c;
    if (isAsciiAlpha(c)) alpha += c;
    if (isAsciiAlnum(c)) alnum += c;
    if (isHexDigit(c)) hex += c;
    if (isBlank(c)) blanks += c;
    if (asciiLower(c) != c || asciiUpper(c) != c) caseChanged += c;
  }
  EXPECT_EQ(digits, "0123456789");
  EXPECT_EQ(upper, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(lower, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(alpha, upper + lower);
  EXPECT_EQ(alnum, digits + upper + lower);
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
  EXPECT_EQ(blanks, "\t ");
  EXPECT_EQ(caseChanged, upper + lower);

  std::string lowered, raised, values;
  for (char c : upper) lowered += asciiLower(c);
  for (char c : lower) raised += asciiUpper(c);
  EXPECT_EQ(lowered, lower);
  EXPECT_EQ(raised, upper);
  // The digits come first, then A to F, then a to f, so the values 10 to 15 must appear twice.
  for (char c : hex) values += std::to_string(hexDigitValue(c)) + " ";
  EXPECT_EQ(values, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 10 11 12 13 14 15 ");
}

// The numbers of command lines and state files: digits only, within bounds,
// whatever the count of digits; the same answer for a number just past the
// bound and one that overflows 64 bits.
TEST(ParseWholeNumber, TakesDigitsOnlyUpToTheBound) {
  // 18446744073709551616 is one more than 64 bits hold and must be refused rather than wrap to 0.
  // Leading zeros are free, so counting digits cannot serve as the overflow check.
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } kCases[] = {
      {"0", 10, 0},
      {"42", 100, 42},
      {"007", 10, 7},
      {"100", 100, 100},
      {"101", 100, std::nullopt},
      {"5", 0, std::nullopt},
      {"0", 0, 0},
      {"", 100, std::nullopt},
      {"-1", 100, std::nullopt},
      {"+1", 100, std::nullopt},
      {" 1", 100, std::nullopt},
      {"1 ", 100, std::nullopt},
      {"1k", 100, std::nullopt},
      {"0x10", 100, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999999", UINT64_MAX, std::nullopt},
      {"00000000000000000000000000042", 100, 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " up to " + std::to_string(c.max));
    EXPECT_EQ(parseWholeNumber(c.text, c.max), c.value);
  }
}

TEST(ParseInteger, TakesAMinusAndTheWholeRange) {
  constexpr std::int64_t kMin = INT64_MIN;
  constexpr std::int64_t kMax = INT64_MAX;
  // Both bounds are inclusive. The magnitude of INT64_MIN is one more than INT64_MAX, so building
  // the positive number first in a signed 64-bit integer would overflow. "-0" is taken even with a
  // minimum of 0, since the bounds apply to the value, not to the sign.
  const struct {
    std::string_view text;
    std::int64_t min;
    std::int64_t max;
    std::optional<std::int64_t> value;
  } kCases[] = {
      {"0", kMin, kMax, 0},
      {"-0", kMin, kMax, 0},
      {"1700000000", kMin, kMax, 1700000000},
      {"-86400", kMin, kMax, -86400},
      {"9223372036854775807", kMin, kMax, kMax},
      {"9223372036854775808", kMin, kMax, std::nullopt},
      {"-9223372036854775808", kMin, kMax, kMin},
      {"-9223372036854775809", kMin, kMax, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"-0", 0, 10, 0},
      {"11", 0, 10, std::nullopt},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"-", kMin, kMax, std::nullopt},
      {"--1", kMin, kMax, std::nullopt},
      {"+1", kMin, kMax, std::nullopt},
      {"- 1", kMin, kMax, std::nullopt},
      {"1.5", kMin, kMax, std::nullopt},
      {"", kMin, kMax, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger(c.text, c.min, c.max), c.value);
  }
}

}  // namespace
}  // namespace base
