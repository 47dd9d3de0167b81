#include "diag/logline.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "absl/time/clock.h"
#include "diag/unicode.hpp"

namespace diag {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII: only controls, space, quote and equals force quoting; a lone
      // backslash or DEL does not.
      if (b < 0x20 || b == ' ' || b == '"' || b == '=') return true;
      ++i;
      continue;
    }
    Rune rune = firstRune(text.substr(i));
    i += rune.size;
    int32_t r = rune.code;
    if (r < 0 || r == 0xFFFD || isUnicodeWhiteSpace(r) || !isPrintable(r)) return true;
  }
  return false;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = firstRune(text.substr(i));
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
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += n;
  }
  out += '"';
}

void appendField(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

}  // namespace

std::string quoteIfNeeded(std::string_view text) {
  std::string out;
  appendField(out, text);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string formatDiagnosticLine(absl::Time now, absl::TimeZone zone, std::string_view message,
                                 std::span<const Attribute> attributes) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ERROR ", now, zone);
  line.append(message);
  for (const Attribute& attr : attributes) {
    line += ' ';
    appendField(line, attr.key);
    line += '=';
    appendField(line, attr.value);
  }
  line += '\n';
  return line;
}

absl::TimeZone diagnosticZone() {
  absl::TimeZone zone = absl::UTCTimeZone();
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty() && !absl::LoadTimeZone(std::string(name), &zone)) zone = absl::UTCTimeZone();
    return zone;
  }
  if (!absl::LoadTimeZone("localtime", &zone)) zone = absl::UTCTimeZone();
  return zone;
}

void writeAll(int fd, std::string_view data) {
  // One write carries the whole line; a pipe may still take it in parts, and
  // then the rest follows at once.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void writeDiagnosticLine(std::string_view message, std::initializer_list<Attribute> attributes) {
  std::string line = formatDiagnosticLine(absl::Now(), diagnosticZone(), message,
                                          std::span<const Attribute>(attributes.begin(), attributes.size()));
  writeAll(STDERR_FILENO, line);
}

}  // namespace diag
