// The header block of a mail: read from a byte stream, with folded lines
// joined, and looked up by field name. Values are never decoded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diag/failure.hpp"
#include "mail/source.hpp"

namespace mail {

// Field name in canonical form -> the field's values in order of appearance.
using HeaderBlock = std::map<std::string, std::vector<std::string>>;

// The header block and whatever of the body was read ahead with it.
struct Message {
  HeaderBlock header;
  std::string readAhead;    // body bytes already taken from the source
  bool inputEnded = false;  // the source already reported its end
};

// `name` with its first letter and each letter after a hyphen in upper case
// and its other letters in lower case, when it consists only of token
// characters (letters, digits and !#$%&'*+-.^_`|~); otherwise unchanged.
// "content-TYPE" -> "Content-Type", "From " -> "From ".
std::string canonicalFieldName(std::string_view name);

// Reads the header block from `source`, up to and including the empty line
// that ends it, or to the end of input. Fails with
//   "EOF" (type mail::EndOfInput) when the input ends before any field;
//   "malformed initial line: <line>" when the input begins with a space or tab;
//   "malformed header line: <logical line>" for a line without a colon;
//   the source's read failure, unchanged;
//   "cannot allocate memory" (type mail::OutOfMemory) when memory runs out.
[[nodiscard]] diag::Result<Message> readMessage(ByteSource& source);

// The first value of field `name`, matched in canonical form (so "from" finds
// "FROM: a" but not "From : a"), or "" when absent.
std::string headerValue(const HeaderBlock& header, std::string_view name);

}  // namespace mail
