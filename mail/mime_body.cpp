// Reading MIME bodies.
//
// Content-Type (RFC 2045 section 5.1):
//   type "/" subtype *(";" attribute "=" (token / quoted-string))
// where a token is printable ASCII but space and the tspecials ()<>@,;:\"/[]?=,
// and blanks, line ends and comments "(...)" (nested, with "\" quoting a
// byte) may stand between the parts. RFC 2231 splits a long value into
// name*0, name*1, ... and marks a percent-encoded value with a trailing "*"
// (name*=charset'language'value); the pieces are joined in order, up to the
// first one missing.
//
// quoted-printable (RFC 2045 section 6.7) is read the tolerant way mail
// readers read it: lower-case hexadecimal digits are taken, and an "=" that
// begins no escape stays as it came. base64 is read strictly: text that is
// not base64 is better left as it came than turned into noise.
//
// The charset goes to glibc's iconv_open as its name; names are limited to
// letters, digits and "-_.:+", so that no "//" suffix of iconv's (TRANSLIT,
// IGNORE) and no path reaches it from a mail.
#include "mail/mime_body.hpp"

#include <errno.h>
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mail {
namespace {

// Longer than any charset name IANA lists (45 bytes).
constexpr std::size_t kMaxCharsetName = 64;

bool isMimeTokenChar(char c) {
  return c > ' ' && c < 127 &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Reads a structured field's value from front to end.
class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ >= text_.size(); }
  char next() const { return text_[at_]; }

  // Takes blanks, line ends and comments; false on an unclosed comment.
  bool skipSpace() {
    while (!atEnd()) {
      const char c = next();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (c == '(') {
        if (!skipComment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // Takes `c` when it comes next.
  bool take(char c) {
    if (atEnd() || next() != c) return false;
    ++at_;
    return true;
  }

  // Takes a token; "" when none comes next.
  std::string_view token() {
    const std::size_t from = at_;
    while (!atEnd() && isMimeTokenChar(next())) ++at_;
    return text_.substr(from, at_ - from);
  }

  // Takes a quoted string into `value`, without its quotes and with each
  // quoted pair "\x" read as x; false when it is not closed.
  bool quotedString(std::string& value) {
    ++at_;  // the opening quote
    while (!atEnd()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\' && !atEnd()) {
        value += text_[at_++];
      } else if (c != '\r' && c != '\n') {
        value += c;
      }
    }
    return false;
  }

 private:
  bool skipComment() {
    int depth = 0;
    while (!atEnd()) {
      const char c = text_[at_++];
      if (c == '\\') {
        if (!atEnd()) ++at_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// One piece of an RFC 2231 parameter.
struct ParameterPiece {
  std::string value;
  bool extended = false;  // percent-encoded, the first piece with its charset'language' prefix
};

// Appends `text` to `out` with each `marker` followed by two hexadecimal
// digits as the byte they give; any other `marker` stays as it is.
void appendUnescaped(std::string& out, std::string_view text, char marker) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == marker && i + 2 < text.size() && base::isHexDigit(text[i + 1]) &&
        base::isHexDigit(text[i + 2])) {
      out += static_cast<char>(base::hexDigitValue(text[i + 1]) * 16 +
                               base::hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
}

// "%XX" sequences as bytes; a "%" without two hexadecimal digits stays.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendUnescaped(out, text, '%');
  return out;
}

// The parameters of RFC 2231's pieces, keyed by name in lower case and then
// piece number (-1 for a name without one).
std::map<std::string, std::string> joinedParameters(
    const std::map<std::string, std::map<int, ParameterPiece>>& pieces) {
  std::map<std::string, std::string> parameters;
  for (const auto& [name, numbered] : pieces) {
    std::string value;
    if (auto whole = numbered.find(-1); whole != numbered.end()) {
      value = whole->second.value;
      if (whole->second.extended) {
        const std::size_t quote = value.find('\'');
        const std::size_t second =
            quote == std::string::npos ? std::string::npos : value.find('\'', quote + 1);
        value = percentDecoded(second == std::string::npos ? value : value.substr(second + 1));
      }
    } else {
      for (int n = 0;; ++n) {
        auto piece = numbered.find(n);
        if (piece == numbered.end()) break;
        std::string_view text = piece->second.value;
        if (piece->second.extended) {
          if (n == 0) {
            const std::size_t quote = text.find('\'');
            const std::size_t second =
                quote == std::string_view::npos ? quote : text.find('\'', quote + 1);
            if (second != std::string_view::npos) text.remove_prefix(second + 1);
          }
          value += percentDecoded(text);
        } else {
          value += text;
        }
      }
      if (numbered.find(0) == numbered.end()) continue;
    }
    parameters[name] = std::move(value);
  }
  return parameters;
}

// Splits an attribute's name into its name and RFC 2231 piece number and mark.
void addPiece(std::string_view attribute, std::string value,
              std::map<std::string, std::map<int, ParameterPiece>>& pieces) {
  bool extended = false;
  if (attribute.size() > 1 && attribute.back() == '*') {
    extended = true;
    attribute.remove_suffix(1);
  }
  int number = -1;
  if (const std::size_t star = attribute.find('*'); star != std::string_view::npos) {
    const std::optional<std::uint64_t> n = base::parseWholeNumber(attribute.substr(star + 1), 999);
    if (!n) return;
    number = static_cast<int>(*n);
    attribute = attribute.substr(0, star);
  }
  if (attribute.empty()) return;
  pieces[base::asciiLowerCased(attribute)].try_emplace(
      number, ParameterPiece{.value = std::move(value), .extended = extended});
}

bool isCharsetNameChar(char c) {
  return base::isAsciiAlnum(c) || std::string_view("-_.:+").find(c) != std::string_view::npos;
}

// Closes an iconv descriptor on every way out.
class IconvHandle {
 public:
  explicit IconvHandle(iconv_t handle) : handle_(handle) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  ~IconvHandle() { ::iconv_close(handle_); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

base::Failure charsetFailure(std::string text) {
  return base::Failure(std::move(text), kCharsetErrorType);
}

}  // namespace

base::Result<ContentType> parseContentType(std::string_view value) {
  FieldScanner scan(value);
  ContentType result;
  const auto malformed = [&] {
    return std::unexpected(
        base::Failure("malformed Content-Type: " + std::string(value), kMimeErrorType));
  };
  if (!scan.skipSpace()) return malformed();
  const std::string_view type = scan.token();
  if (type.empty() || !scan.skipSpace() || !scan.take('/') || !scan.skipSpace()) return malformed();
  const std::string_view subtype = scan.token();
  if (subtype.empty()) return malformed();
  result.type = base::asciiLowerCased(type);
  result.subtype = base::asciiLowerCased(subtype);

  std::map<std::string, std::map<int, ParameterPiece>> pieces;
  while (scan.skipSpace() && scan.take(';')) {
    if (!scan.skipSpace()) break;
    const std::string_view attribute = scan.token();
    if (attribute.empty() || !scan.skipSpace() || !scan.take('=') || !scan.skipSpace()) break;
    std::string parameter;
    if (!scan.atEnd() && scan.next() == '"') {
      if (!scan.quotedString(parameter)) break;
    } else {
      parameter = scan.token();
      if (parameter.empty()) break;
    }
    addPiece(attribute, std::move(parameter), pieces);
  }
  result.parameters = joinedParameters(pieces);
  return result;
}

std::string transferEncodingName(std::string_view value) {
  FieldScanner scan(value);
  std::string_view name;
  if (scan.skipSpace()) name = scan.token();
  if (!scan.skipSpace() || !scan.atEnd()) return base::asciiLowerCased(base::trimBlanks(value));
  return name.empty() ? "7bit" : base::asciiLowerCased(name);
}

std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    std::string_view lineEnd;
    if (newline == std::string_view::npos) {
      text = {};
    } else {
      lineEnd = "\n";
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
        lineEnd = "\r\n";
      }
      text.remove_prefix(newline + 1);
    }
    while (!line.empty() && base::isBlank(line.back())) line.remove_suffix(1);
    const bool soft = line.ends_with('=');
    if (soft) line.remove_suffix(1);
    appendUnescaped(out, line, '=');
    if (!soft) out += lineEnd;
  }
  return out;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  const auto invalid = [](std::string what) {
    return std::unexpected(base::Failure("invalid base64: " + what, kMimeErrorType));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int sextets = 0;
  bool padded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value = -1;
    if (base::isAsciiUpper(c)) {
      value = c - 'A';
    } else if (base::isAsciiLower(c)) {
      value = c - 'a' + 26;
    } else if (base::isAsciiDigit(c)) {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    } else if (c == '=') {
      padded = true;
      continue;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      return invalid(std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15] + " at offset " +
                     std::to_string(i));
    }
    if (padded) return invalid("data after padding at offset " + std::to_string(i));
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++sextets == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      sextets = 0;
    }
  }
  if (sextets == 1) return invalid("a lone character in the last group");
  if (sextets == 2) out += static_cast<char>(group >> 4);
  if (sextets == 3) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2);
  }
  return out;
}

bool isUtf8Compatible(std::string_view charset) {
  for (std::string_view name : {"", "utf-8", "utf8", "us-ascii", "ascii", "ansi_x3.4-1968"}) {
    if (base::equalsIgnoringAsciiCase(charset, name)) return true;
  }
  return false;
}

base::Result<std::string> convertToUtf8(std::string_view text, std::string_view charset) {
  const std::string name(charset);
  bool plain = !name.empty() && name.size() <= kMaxCharsetName;
  for (char c : name) plain = plain && isCharsetNameChar(c);
  if (!plain) return std::unexpected(charsetFailure("unknown charset: " + name));
  const iconv_t opened = ::iconv_open("UTF-8", name.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) {
    const int err = errno;
    if (err == EINVAL) return std::unexpected(charsetFailure("unknown charset: " + name));
    return std::unexpected(charsetFailure(base::callFailure("iconv_open", err).message()));
  }
  const IconvHandle handle(opened);

  std::string out(text.size() + text.size() / 2 + 16, '\0');
  // iconv takes the input as char** but does not write through it.
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  std::size_t written = 0;
  // A second round with no input writes what a stateful charset still holds.
  for (bool flushing = false;;) {
    char* to = out.data() + written;
    std::size_t toLeft = out.size() - written;
    const std::size_t done = flushing ? ::iconv(handle.get(), nullptr, nullptr, &to, &toLeft)
                                      : ::iconv(handle.get(), &in, &inLeft, &to, &toLeft);
    const int err = errno;
    written = static_cast<std::size_t>(to - out.data());
    if (done != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    const std::size_t at = text.size() - inLeft;
    if (err == E2BIG) {
      out.resize(out.size() * 2);
    } else if (err == EILSEQ) {
      return std::unexpected(
          charsetFailure("invalid " + name + " sequence at byte " + std::to_string(at)));
    } else if (err == EINVAL) {
      return std::unexpected(
          charsetFailure("incomplete " + name + " sequence at byte " + std::to_string(at)));
    } else {
      return std::unexpected(charsetFailure(base::callFailure("iconv", err).message()));
    }
  }
  out.resize(written);
  if (!base::isValidUtf8(out)) {
    return std::unexpected(charsetFailure("converting from " + name + " gave invalid UTF-8"));
  }
  return out;
}

BodyDecoding decodeForReading(const HeaderBlock& header, std::string& body) {
  BodyDecoding decoding;
  std::string charset = "us-ascii";
  if (header.contains("Content-Type")) {
    base::Result<ContentType> type = parseContentType(headerValue(header, "Content-Type"));
    if (!type) {
      decoding.failure = type.error();
      return decoding;
    }
    if (type->type != "text") return decoding;
    if (auto it = type->parameters.find("charset"); it != type->parameters.end()) {
      charset = base::asciiLowerCased(it->second);
    }
  }

  const std::string encoding =
      transferEncodingName(headerValue(header, "Content-Transfer-Encoding"));
  std::string decoded;
  std::string undone;
  if (encoding == "quoted-printable") {
    decoded = decodeQuotedPrintable(body);
    undone = encoding;
  } else if (encoding == "base64") {
    base::Result<std::string> bytes = decodeBase64(body);
    if (!bytes) {
      decoding.failure = bytes.error();
      return decoding;
    }
    decoded = std::move(*bytes);
    undone = encoding;
  } else if (encoding != "7bit" && encoding != "8bit" && encoding != "binary") {
    return decoding;
  }

  if (!isUtf8Compatible(charset)) {
    base::Result<std::string> converted = convertToUtf8(undone.empty() ? body : decoded, charset);
    if (!converted) {
      decoding.failure = converted.error();
      return decoding;
    }
    decoded = std::move(*converted);
    undone += undone.empty() ? charset : ", " + charset;
  }
  if (undone.empty()) return decoding;
  body = std::move(decoded);
  decoding.undone = std::move(undone);
  return decoding;
}

}  // namespace mail
