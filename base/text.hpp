// ASCII character classes and the small text helpers every module uses. Mail
// headers, dates, DSNs, HTTP headers and configuration keys are matched by
// ASCII rules whatever bytes surround them, so none of this depends on the
// locale.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiAlpha(char c) { return isAsciiUpper(c) || isAsciiLower(c); }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
constexpr bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A space or a tab: the blanks of mail headers and HTTP fields.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of hexadecimal digit `c`; `c` must be one.
constexpr int hexDigitValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char asciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with its ASCII letters in lower case; other bytes unchanged.
std::string asciiLowerCased(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without regard
// to case; other bytes must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at both ends.
std::string_view trimBlanks(std::string_view text);

// The pieces of `text` between each `separator`: one more than the separators,
// empty pieces kept ("a,,b" gives "a", "", "b"; "" gives "").
std::vector<std::string_view> split(std::string_view text, char separator);

// `text` read as a whole number from 0 to `max`: one or more decimal digits
// (leading zeros allowed), no sign, no blanks. Nothing for any other text and
// for a number above `max`, however many digits it has.
//   parseWholeNumber("42", 100) == 42;  parseWholeNumber("+1", 100) == nullopt
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max);

// `text` read as an integer from `min` to `max`: as parseWholeNumber, with an
// optional "-" in front ("-0" is 0). Nothing for any other text and for a
// number outside the bounds.
std::optional<std::int64_t> parseInteger(
    std::string_view text, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
    std::int64_t max = std::numeric_limits<std::int64_t>::max());

}  // namespace base
