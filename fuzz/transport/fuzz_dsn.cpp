// Any bytes as a DSN end in a Dsn or a DsnParseError, and:
//   - no failure text gives the secret key away. The input is parsed twice:
//     as given, and with its password (as RFC 3986 places it: after the first
//     ":" of the userinfo, which ends at the authority's last "@") replaced by
//     another of the same shape: each byte swapped for another that the
//     parser treats alike there (a hexadecimal digit for another, a letter,
//     "-._~" or sub-delimiter for another, a control for another...), each
//     escape for one of another byte of the same kind. Both parse alike, so
//     the two failures must read the same, letter for letter; a secret that
//     shows in one shows as a difference.
//   - on success the endpoint is built from the Dsn's parts alone:
//     scheme "://" host [":" port unless the scheme's default] pathPrefix
//     "/api/" projectId "/envelope/", each part free of what would end it
//     early (no "/", "?", "#" or "@" in the host, none of "/?#" in the project
//     id), and a DSN written back from those parts parses to the same parts;
//   - the X-Sentry-Auth header is the documented text and holds no control
//     byte (so no CR, LF or NUL).
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "property.hpp"
#include "transport/dsn.hpp"

namespace {

// Classes of bytes that the parser treats alike wherever a password can
// stand: swapping a byte for another of its class changes nothing in how the
// text parses, only the password. Hexadecimal digits form a class of their own
// so that no escape appears or goes; ":", "@", "%", "[", "]" and the space
// have none and stay.
constexpr std::string_view kByteClasses[] = {
    "0123456789ABCDEFabcdef",
    "GHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz-._~!$&'()*+,;=",  // the rest a userinfo may hold
    "\"<>\\^`{|}",                                              // refused in a userinfo only
};

bool isControl(int byte) { return byte < 0x20 || byte == 0x7F; }

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where the password stands in `text` read as an RFC 3986 URL, when it has
// one: after "scheme:" (if any) comes "//", the authority runs to the first
// "/", "?" or "#", the userinfo is what precedes the authority's last "@" and
// the password follows the userinfo's first ":".
std::optional<Span> passwordSpan(std::string_view text) {
  std::size_t start = 0;
  if (!text.empty() && base::isAsciiAlpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() &&
           (base::isAsciiAlnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') start = i + 1;
  }
  if (text.substr(start, 2) != "//") return std::nullopt;
  start += 2;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, authorityEnd - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return Span{start + colon + 1, start + at};
}

// Another byte of the class of `byte`: control, other ASCII or not ASCII, as
// the byte an escape stands for.
int otherEscapedByte(int byte) {
  if (isControl(byte)) return byte == 0x7F ? 0x00 : byte == 0x1F ? 0x7F : byte + 1;
  if (byte < 0x80) return byte == 0x7E ? 0x20 : byte + 1;
  return byte == 0xFF ? 0x80 : byte + 1;
}

// Another byte of the class of `byte` among the classes above, controls and
// bytes above 0x7F; `byte` itself when it has none.
char otherByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (isControl(byte)) return static_cast<char>(otherEscapedByte(byte));
  if (byte >= 0x80) return static_cast<char>(byte == 0xFF ? 0x80 : byte + 1);
  for (std::string_view byteClass : kByteClasses) {
    if (const std::size_t at = byteClass.find(c); at != std::string_view::npos) {
      return byteClass[(at + 1) % byteClass.size()];
    }
  }
  return c;
}

// `text` with the password at `span` changed into another of the same shape:
// each escape stands for another byte of its kind, each other byte is another
// of its class.
std::string withOtherPassword(std::string_view text, Span span) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(text);
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (out[i] == '%' && i + 2 < span.end && base::isHexDigit(out[i + 1]) &&
        base::isHexDigit(out[i + 2])) {
      const int other =
          otherEscapedByte(base::hexDigitValue(out[i + 1]) * 16 + base::hexDigitValue(out[i + 2]));
      out[i + 1] = kDigits[other >> 4];
      out[i + 2] = kDigits[other & 0xF];
      i += 2;
    } else {
      out[i] = otherByte(out[i]);
    }
  }
  return out;
}

// Every text of the failure chain, one after another.
std::string failureTexts(const base::Failure& failure) {
  std::string texts;
  for (const base::Failure* f = &failure; f != nullptr; f = f->cause()) {
    texts += f->message();
    texts += '\n';
  }
  return texts;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (base::isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
  return out;
}

int defaultPort(const transport::Dsn& dsn) { return dsn.scheme == "https" ? 443 : 80; }

std::string hostInUrl(const transport::Dsn& dsn) {
  return dsn.host.find(':') == std::string::npos ? dsn.host : "[" + dsn.host + "]";
}

bool samePartsAs(const transport::Dsn& a, const transport::Dsn& b) {
  return a.scheme == b.scheme && a.publicKey == b.publicKey && a.secretKey == b.secretKey &&
         a.host == b.host && a.port == b.port && a.pathPrefix == b.pathPrefix &&
         a.projectId == b.projectId;
}

void checkParts(const transport::Dsn& dsn) {
  fuzz::require(dsn.scheme == "http" || dsn.scheme == "https", "the scheme is http or https");
  fuzz::require(!dsn.publicKey.empty(), "the public key is not empty");
  fuzz::require(!dsn.host.empty() && dsn.host.find_first_of("/?#@[] ") == std::string::npos,
                "the host is a host and nothing more");
  if (dsn.host.find(':') != std::string::npos) {
    in6_addr address;
    fuzz::require(inet_pton(AF_INET6, dsn.host.c_str(), &address) == 1,
                  "a host with \":\" is an IPv6 address");
  }
  fuzz::require(dsn.port >= 1 && dsn.port <= 65535, "the port is a port");
  fuzz::require(dsn.pathPrefix.empty() || (dsn.pathPrefix.front() == '/' &&
                                           dsn.pathPrefix.find_first_of("?#") == std::string::npos),
                "the path prefix is empty or a path");
  fuzz::require(!dsn.projectId.empty() && dsn.projectId.find_first_of("/?#") == std::string::npos,
                "the project id is one path segment");

  std::string endpoint = dsn.scheme + "://" + hostInUrl(dsn);
  if (dsn.port != defaultPort(dsn)) endpoint += ":" + std::to_string(dsn.port);
  endpoint += dsn.pathPrefix + "/api/" + dsn.projectId + "/envelope/";
  fuzz::require(dsn.envelopeUrl() == endpoint, "the endpoint is built from the parts alone");

  const std::string header = dsn.authHeader("quillpost", "1.0");
  std::string expected =
      "Sentry sentry_version=7, sentry_client=quillpost/1.0, sentry_key=" + dsn.publicKey;
  if (!dsn.secretKey.empty()) expected += ", sentry_secret=" + dsn.secretKey;
  fuzz::require(header == expected, "the auth header is the documented text");
  for (char c : header) {
    fuzz::require(!isControl(static_cast<unsigned char>(c)),
                  "the auth header holds no control byte");
  }

  std::string written = dsn.scheme + "://" + percentEncoded(dsn.publicKey);
  if (!dsn.secretKey.empty()) written += ":" + percentEncoded(dsn.secretKey);
  written +=
      "@" + hostInUrl(dsn) + ":" + std::to_string(dsn.port) + dsn.pathPrefix + "/" + dsn.projectId;
  const base::Result<transport::Dsn> again = transport::parseDsn(written);
  fuzz::require(again && samePartsAs(*again, dsn), "a DSN written from the parts parses to them");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Result<transport::Dsn> dsn = transport::parseDsn(text);
  if (dsn) {
    fuzz::require(dsn->text == text, "the Dsn keeps the text as given");
    checkParts(*dsn);
  } else {
    fuzz::require(dsn.error().type() == transport::kDsnParseErrorType,
                  "the failure is a DsnParseError");
    fuzz::require(dsn.error().message().starts_with("[Sentry] DsnParseError: "),
                  "the failure text starts with \"[Sentry] DsnParseError: \"");
  }

  const std::optional<Span> password = passwordSpan(text);
  if (!password) return 0;
  const std::string other = withOtherPassword(text, *password);
  const base::Result<transport::Dsn> otherDsn = transport::parseDsn(other);
  fuzz::require(dsn.has_value() == otherDsn.has_value(), "the password's value decides nothing");
  if (dsn) {
    transport::Dsn sameSecret = *otherDsn;
    sameSecret.secretKey = dsn->secretKey;
    fuzz::require(samePartsAs(sameSecret, *dsn),
                  "the password's value shows only in the secret key");
    fuzz::require(other == text || otherDsn->secretKey != dsn->secretKey,
                  "another password is another secret key");
  } else {
    fuzz::require(failureTexts(dsn.error()) == failureTexts(otherDsn.error()),
                  "no failure text holds the secret key");
  }
  return 0;
}
