// ASCII character classes and the small text helpers every module uses. Mail
// headers, dates, DSNs, HTTP headers and configuration keys are matched by
// ASCII rules whatever bytes surround them, so none of this depends on the
// locale.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace base
