/*
 * Walks text one character at a time on top of decodeFirst, which reports a bad byte as code -1
 * with size 1. Because that size is never 0, each loop that adds it to its index moves on and
 * ends, even on garbage. Validation stops at the first bad byte, sanitizing replaces it, and case
 * mapping copies it through. decodeLast finds a starting byte from the back and lets decodeFirst
 * judge it.
 */
#include "base/unicode.hpp"

#include <algorithm>

#include "utf8proc.h"

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes, maps and encodes again, so the result may differ in length from `text`: the Kelvin sign
// U+212A takes three bytes, its lower case "k" one. The reserve is therefore only a first
// estimate.
template <typename MapCode>
std::string mapCodes(std::string_view text, MapCode map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeFirst(text.substr(i));
    if (c.code < 0) {
      out += text[i];
    } else {
      utf8proc_uint8_t encoded[4];
      const utf8proc_ssize_t length = utf8proc_encode_char(map(c.code), encoded);
      out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    }
    i += c.size;
  }
  return out;
}

}  // namespace

DecodedChar decodeFirst(std::string_view text) {
  // Most text is ASCII; spare it the decoder.
  if (static_cast<unsigned char>(text[0]) < 0x80) return {text[0], 1};
  utf8proc_int32_t code = -1;
  // Four bytes are the longest UTF-8 sequence, so the decoder is never offered more; the minimum
  // with the text's size keeps it inside the view.
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(std::min<std::size_t>(text.size(), 4)), &code);
  if (n <= 0) return {-1, 1};
  return {code, static_cast<std::size_t>(n)};
}

DecodedChar decodeLast(std::string_view text) {
  const std::size_t end = text.size();
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) return {text[end - 1], 1};
  // Steps back over continuation bytes (10xxxxxx), at most to the fourth byte from the end, so a
  // long run of them costs no more than a short one.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const DecodedChar c = decodeFirst(text.substr(start));
  // The sequence must also reach the end. In C3 A9 A9 the step back lands on C3, whose character
  // takes two bytes of three, so the last A9 is reported as invalid.
  if (c.code < 0 || start + c.size != end) return {-1, 1};
  return c;
}

bool isWhiteSpace(std::int32_t code) {
  switch (code) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (code >= 0x09 && code <= 0x0D) || (code >= 0x2000 && code <= 0x200A);
  }
}

bool isPrintable(std::int32_t code) {
  // The space needs its own case: its category is a separator, which the switch below refuses, as
  // it does U+00A0.
  if (code == ' ') return true;
  if (code < 0) return false;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeFirst(text.substr(i));
    if (c.code < 0) return false;
    i += c.size;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  // Valid text is copied in one go; only damaged text pays for the rebuild.
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  // Each replacement turns one byte into three, so half as much again is a guess and the string
  // grows if it falls short.
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decodeFirst(text.substr(i));
    if (c.code < 0) {
      out += kReplacement;
    } else {
      out.append(text, i, c.size);
    }
    i += c.size;
  }
  return out;
}

std::string unicodeLowerCased(std::string_view text) {
  return mapCodes(text, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

std::string unicodeUpperCased(std::string_view text) {
  return mapCodes(text, [](utf8proc_int32_t c) { return utf8proc_toupper(c); });
}

}  // namespace base
