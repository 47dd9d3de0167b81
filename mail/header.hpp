// The header block of a mail, as the reader leaves it, and lookups in it by
// field name. Values are never decoded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// Field name in canonical form -> the field's values in order of appearance.
using HeaderBlock = std::map<std::string, std::vector<std::string>>;

// `name` with its first letter and each letter after a hyphen in upper case
// and its other letters in lower case, when it consists only of token
// characters (letters, digits and !#$%&'*+-.^_`|~); otherwise unchanged.
// "content-TYPE" -> "Content-Type", "From " -> "From ".
std::string canonicalFieldName(std::string_view name);

// The first value of field `name`, matched in canonical form (so "from" finds
// "FROM: a" but not "From : a"), or "" when absent.
std::string headerValue(const HeaderBlock& header, std::string_view name);

}  // namespace mail
