// The message text: the mail's body read to its end, held once, and trimmed
// of Unicode white space at both ends. Its bytes are otherwise untouched.
#pragma once

#include <string>

#include "diag/failure.hpp"
#include "mail/header.hpp"
#include "mail/source.hpp"

namespace mail {

// Removes Unicode White_Space characters (U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// both ends of `text`, in place. Bytes that are not valid UTF-8 are not white
// space: a lone 0xA0 byte stays.
void trimUnicodeSpace(std::string& text);

// The body: `message.readAhead` followed by the rest of `source`, trimmed.
// Reads into one buffer, sized once from the source's size hint when it has
// one; otherwise in page blocks that are joined at the end. Fails with the
// source's read failure, unchanged, "mmap: <system text>" when no pages can be
// mapped, or "cannot allocate memory" (type mail::OutOfMemory) when memory runs
// out; what was read of the body is then discarded. Leaves `message.readAhead`
// empty.
[[nodiscard]] diag::Result<std::string> readMessageText(Message& message, ByteSource& source);

}  // namespace mail
