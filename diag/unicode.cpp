/*
 * Decodes the character at the front of a text and classifies code points, white space by a fixed
 * list and printability by utf8proc's categories. The decoded size is never 0, so a caller that
 * drops that many bytes each time reaches the end even over invalid input.
 */
#include "diag/unicode.hpp"

#include <algorithm>

#include "utf8proc.h"

namespace diag {

Rune firstRune(std::string_view text) {
  // Most text is ASCII; spare it the decoder.
  if (static_cast<unsigned char>(text[0]) < 0x80) return {text[0], 1};
  utf8proc_int32_t code = -1;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(std::min<size_t>(text.size(), 4)), &code);
  // A lone 0xC3 gives {-1, 1}, while 0xC3 0xA9 gives {0xE9, 2}.
  if (n <= 0) return {-1, 1};
  return {code, static_cast<size_t>(n)};
}

bool isUnicodeWhiteSpace(int32_t code) {
  switch (code) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (code >= 0x09 && code <= 0x0D) || (code >= 0x2000 && code <= 0x200A);
  }
}

bool isPrintable(int32_t code) {
  // The space's category is a separator, which the switch below rejects.
  if (code == ' ') return true;
  if (code < 0) return false;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      // Other separators, controls, format characters and unassigned codes end here: U+00A0 is
      // white space but not printable.
      return false;
  }
}

}  // namespace diag
