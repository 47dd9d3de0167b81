// The few Unicode questions quillpost asks of text it did not write: where a
// UTF-8 character ends, whether it is white space, whether it is printable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace diag {

struct Rune {
  int32_t code;  // -1: the bytes at the front are not a valid UTF-8 sequence
  size_t size;   // bytes taken: the sequence's length, or 1 when invalid
};

// The character at the front of non-empty `text`.
Rune firstRune(std::string_view text);

// Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeWhiteSpace(int32_t code);

// Letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool isPrintable(int32_t code);

}  // namespace diag
