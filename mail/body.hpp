// The body of a mail: read to its end, held once, and trimmed of Unicode white
// space at both ends. Its bytes are otherwise untouched.
#pragma once

#include <string>

#include "base/failure.hpp"
#include "mail/source.hpp"

namespace mail {

// Removes Unicode White_Space characters (U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// both ends of `text`, in place. Bytes that are not valid UTF-8 are not white
// space: a lone 0xA0 byte stays.
void trimUnicodeSpace(std::string& text);

// Appends the rest of `source` to `body`. When the source knows its size the
// buffer grows once to hold it and the source is read straight into it;
// otherwise the rest is read into page blocks that are joined at the end.
// Fails with the source's read failure, unchanged, or "mmap: <system text>"
// when no pages can be mapped. May throw std::bad_alloc.
[[nodiscard]] base::Result<void> readToEnd(ByteSource& source, std::string& body);

}  // namespace mail
