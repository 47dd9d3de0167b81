#include "base/quote.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isShellSafe(char c) {
  return isAsciiAlnum(c) || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII: only controls, space, quote and equals force quoting; a lone
      // backslash or DEL does not.
      if (b < 0x20 || b == ' ' || b == '"' || b == '=') return true;
      ++i;
      continue;
    }
    const DecodedChar c = decodeFirst(text.substr(i));
    i += c.size;
    if (c.code < 0 || c.code == 0xFFFD || isWhiteSpace(c.code) || !isPrintable(c.code)) return true;
  }
  return false;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto [r, n] = decodeFirst(text.substr(i));
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<std::uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string quoteIfNeeded(std::string_view text) {
  if (!needsQuoting(text)) return std::string(text);
  return quoted(text);
}

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string maskUrlPassword(std::string_view text) {
  const std::size_t at = text.rfind('@');
  std::size_t colon = text.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return std::string(text);
  if (text.substr(colon + 1).starts_with("//")) colon = text.find(':', colon + 3);
  if (colon == std::string_view::npos || colon >= at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

std::string shellCommandLine(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    bool bare = !argument.empty();
    for (char c : argument) bare = bare && isShellSafe(c);
    if (bare) {
      line += argument;
      continue;
    }
    line += '\'';
    for (char c : argument) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace base
