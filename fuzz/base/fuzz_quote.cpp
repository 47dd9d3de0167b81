// Quoting of any bytes, as diagnostic lines and problem texts show them:
//   - quoted(text) is one line of valid UTF-8 in double quotes, with no control
//     character (no byte below 0x20, no DEL, no U+0080..U+009F) and no U+2028 or
//     U+2029, and the decoder below turns it back into `text`, byte for byte;
//   - quoteIfNeeded(text) is either `text` itself, exactly when the quoting
//     rules ask for no quotes, or quoted(text). A bare text is one line of valid
//     UTF-8 too, with no space, '"' or '=', and no control but DEL, which the
//     rules leave bare on purpose.
// The UTF-8 decoder and the unescaper are the target's own; only the Unicode
// classes (printable, white space) come from base/unicode.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "property.hpp"

namespace {

struct Char {
  std::int32_t code;  // -1 when the bytes at the front are not valid UTF-8
  std::size_t size;
};

// The character at the front of non-empty `text` by RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF.
Char decodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t size;
  std::int32_t code;
  std::int32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {-1, 1};
  }
  if (text.size() < size) return {-1, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (b & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {-1, 1};
  return {code, size};
}

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!base::isHexDigit(c)) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(base::hexDigitValue(c));
  }
  return value;
}

// The bytes a quoted text stands for, or nothing when it is not one: a '"' at
// both ends, no other '"' unescaped, and only the escapes base/quote.hpp
// lists (\xHH is one byte; \u and \U are a character, never a surrogate).
std::optional<std::string> unquote(std::string_view quotedText) {
  if (quotedText.size() < 2 || quotedText.front() != '"' || quotedText.back() != '"') {
    return std::nullopt;
  }
  const std::string_view body = quotedText.substr(1, quotedText.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    const char kind = body[i];
    if (kind != 'x' && kind != 'u' && kind != 'U') {
      // Pairs of an escape's letter and the byte it stands for.
      static constexpr std::string_view kShortEscapes = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
      std::size_t at = 0;
      while (at < kShortEscapes.size() && kShortEscapes[at] != kind) at += 2;
      if (at == kShortEscapes.size()) return std::nullopt;
      out += kShortEscapes[at + 1];
      continue;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    if (body.size() - i - 1 < digits) return std::nullopt;
    const std::optional<std::uint32_t> value = hexValue(body.substr(i + 1, digits));
    if (!value) return std::nullopt;
    i += digits;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *value);
    }
  }
  return out;
}

// Whether `text` is valid UTF-8 and one line without controls: no byte below
// 0x20, no U+0080..U+009F (NEL among them), no U+2028 or U+2029; DEL only when
// `delAllowed`.
bool isOneCleanLine(std::string_view text, bool delAllowed) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decodeUtf8(text.substr(i));
    if (c.code < 0) return false;
    if (c.code < 0x20 || (c.code == 0x7F && !delAllowed)) return false;
    if (c.code >= 0x80 && c.code <= 0x9F) return false;
    if (c.code == 0x2028 || c.code == 0x2029) return false;
    i += c.size;
  }
  return true;
}

// The rules of base/quote.hpp for when a text may stand bare: not empty, valid
// UTF-8, no control below 0x20, no space, '"' or '=', no U+FFFD, no other white
// space and nothing that is not printable. Backslash and DEL may stand bare.
bool mayStandBare(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decodeUtf8(text.substr(i));
    if (c.code < 0) return false;
    if (c.code < 0x80) {
      if (c.code < 0x20 || c.code == ' ' || c.code == '"' || c.code == '=') return false;
    } else if (c.code == 0xFFFD || base::isWhiteSpace(c.code) || !base::isPrintable(c.code)) {
      return false;
    }
    i += c.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string quotedText = base::quoted(text);
  fuzz::require(isOneCleanLine(quotedText, false),
                "quoted text is valid UTF-8, one line, without controls");
  fuzz::require(unquote(quotedText) == text, "quoted text unescapes to the input");

  const std::string maybeQuoted = base::quoteIfNeeded(text);
  if (mayStandBare(text)) {
    fuzz::require(maybeQuoted == text, "quoteIfNeeded leaves a text that needs no quotes bare");
    fuzz::require(isOneCleanLine(maybeQuoted, true),
                  "a bare text is valid UTF-8, one line, without controls but DEL");
    fuzz::require(maybeQuoted.find_first_of(" \"=") == std::string::npos,
                  "a bare text holds no space, '\"' or '='");
  } else {
    fuzz::require(maybeQuoted == quotedText, "quoteIfNeeded quotes a text that needs quotes");
  }
  return 0;
}
