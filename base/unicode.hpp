// The Unicode questions quillpost asks of text it did not write: where a UTF-8
// character ends, whether it is white space or printable, whether a text is
// valid UTF-8, and the simple case mappings. Decoding and the character
// properties come from utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One character decoded from UTF-8.
struct DecodedChar {
  std::int32_t code;  // -1: the bytes are not a valid UTF-8 sequence
  std::size_t size;   // bytes taken: the sequence's length, or 1 when invalid
};

// The character at the front of non-empty `text`.
DecodedChar decodeFirst(std::string_view text);

// The character at the end of non-empty `text`: the sequence that starts at the
// last lead byte within four bytes of the end, when it is valid and ends there;
// otherwise the last byte, as an invalid one.
DecodedChar decodeLast(std::string_view text);

// Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(std::int32_t code);

// Letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool isPrintable(std::int32_t code);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD, one replacement per byte. Valid input comes back unchanged.
std::string sanitizeUtf8(std::string_view text);

// `text` with every character mapped to its lower-case (upper-case) form by
// Unicode's simple case mapping. Bytes that are not valid UTF-8 are kept.
std::string unicodeLowerCased(std::string_view text);
std::string unicodeUpperCased(std::string_view text);

}  // namespace base
