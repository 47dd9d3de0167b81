/*
 * Puts field names in canonical form and looks values up by it; only the name asked for is
 * converted, so the block's keys must already be canonical.
 */
#include "mail/header.hpp"

#include "base/text.hpp"

namespace mail {
namespace {

// The token characters of RFC 7230.
bool isTokenChar(char c) {
  return base::isAsciiAlnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string canonicalFieldName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::asciiUpper(c) : base::asciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string headerValue(const HeaderBlock& header, std::string_view name) {
  auto it = header.find(canonicalFieldName(name));
  // front() on an empty vector is undefined, so a field without values counts as absent.
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace mail
