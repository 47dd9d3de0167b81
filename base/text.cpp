/*
 * Works on raw bytes under ASCII rules and throws nothing for bad numbers: a parser answers
 * nullopt instead. The number parsers are layered, parseInteger taking off the sign and leaving
 * digits and overflow to parseWholeNumber. The functions share no state, and those that return
 * views point into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

namespace base {

std::string asciiLowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    // With no separator left, `at` is npos and substr takes the whole rest, so "a," ends with an
    // empty piece.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, since that could wrap. With max 255 and
    // value 25, digit 5 passes (250 / 10 is 25) and digit 6 fails (249 / 10 is 24).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The magnitude of the smallest int64 is one more than the largest's.
  const std::optional<std::uint64_t> magnitude =
      parseWholeNumber(text, negative ? kLargest + 1 : kLargest);
  if (!magnitude) return std::nullopt;
  std::int64_t value = 0;
  if (!negative) {
    value = static_cast<std::int64_t>(*magnitude);
  } else if (*magnitude > 0) {
    // Negates one less than the magnitude, because 2^63 itself does not fit an int64; 5 gives -4 -
    // 1.
    value = -static_cast<std::int64_t>(*magnitude - 1) - 1;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace base
