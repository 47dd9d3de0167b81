// The DSN parser and its small URL parser.
//
// What "parses as a URL" means here: the text matches RFC 3986's grammar of a
// URI or a relative reference,
//
//   [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
//
// with these choices, all on the side of refusing what no DSN needs:
//   - no byte below 0x20, no DEL and no space anywhere (never trimmed);
//   - every "%" starts an escape of two hexadecimal digits;
//   - a scheme starts with a letter; a text starting with ":" has no scheme and
//     is refused, and a text without a scheme is a relative reference whose
//     first segment may not hold ":" (so "1http://..." is refused);
//   - "scheme:" not followed by "//" is a URL without authority (no user, no
//     host), which parses, and then fails as a DSN;
//   - the userinfo is what precedes the authority's last "@"; it may hold
//     RFC 3986's unreserved characters, sub-delimiters, ":", "@" and escapes,
//     and decodes to no control character (the keys go into an HTTP header);
//   - a host is a name of letters, digits, "-", ".", "_" and "~" (RFC 3986's
//     reg-name without sub-delimiters and escapes, which no resolvable name
//     has), or an IPv6 literal in brackets that inet_pton accepts (no zone);
//   - the port is whatever stands after the host's ":" (an empty one is no
//     port); the DSN's own test decides whether it is a number;
//   - path, query and fragment hold RFC 3986's pchar, "/" and (query and
//     fragment) "?"; no byte above 0x7F. The path stays escaped as written.
//
// A problem is reported as `parse "DSN": PROBLEM`, the DSN quoted with escapes
// for bytes outside printable ASCII and its secret key masked. The mask is
// generous, since a broken DSN has no reliable structure: everything between
// the text's first ":" (or, when "//" follows that one, the first ":" after
// the "//") and the text's last "@" becomes "xxxxx". Problems inside the userinfo
// never name the offending character.
#include "transport/dsn.hpp"

#include <arpa/inet.h>

#include <expected>
#include <optional>
#include <vector>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace transport {
namespace {

constexpr std::string_view kErrorPrefix = "[Sentry] DsnParseError: ";

base::Failure dsnError(std::string_view reason) {
  return base::Failure(std::string(kErrorPrefix) + std::string(reason), kDsnParseErrorType);
}

using base::isAsciiAlpha;
using base::isAsciiDigit;
using base::isHexDigit;

bool isUnreserved(char c) {
  return base::isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool isSchemeChar(char c) { return base::isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string username;
  std::string password;
  std::string host;
  std::string port;  // empty when absent
  std::string path;  // escaped as written
};

using UrlResult = std::expected<Url, std::string>;

// Checks that `part` holds only characters `allowed` accepts and well-formed
// escapes. Returns the problem, naming the character unless `secret`.
std::optional<std::string> checkPart(std::string_view part, bool (*allowed)(char),
                                     std::string_view partName, bool secret) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2])) {
        i += 2;
        continue;
      }
      if (secret) return "invalid URL escape in " + std::string(partName);
      return "invalid URL escape " + base::quoted(part.substr(i, 3));
    }
    if (!allowed(c)) {
      if (secret) return "invalid character in " + std::string(partName);
      return "invalid character " + base::quoted(std::string_view(&part[i], 1)) + " in " +
             std::string(partName);
    }
  }
  return std::nullopt;
}

std::string percentDecode(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && i + 2 < part.size()) {
      out += static_cast<char>(base::hexDigitValue(part[i + 1]) * 16 +
                               base::hexDigitValue(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

bool isUserinfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool isHostChar(char c) { return isUnreserved(c); }
bool isPathChar(char c) { return isPchar(c) || c == '/'; }
bool isQueryChar(char c) { return isPchar(c) || c == '/' || c == '?'; }

std::optional<std::string> parseAuthority(std::string_view authority, Url& url) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (auto problem = checkPart(userinfo, isUserinfoChar, "user information", true))
      return problem;
    const size_t colon = userinfo.find(':');
    url.username = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = percentDecode(userinfo.substr(colon + 1));
    for (const std::string* key : {&url.username, &url.password}) {
      for (char c : *key) {
        if (isControl(static_cast<unsigned char>(c))) {
          return std::string("invalid control character in user information");
        }
      }
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("missing \"]\" in host");
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address;
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) {
      return "invalid IPv6 address " + base::quoted(authority.substr(0, close + 1));
    }
    url.host = literal;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return "invalid character " + base::quoted(after.substr(0, 1)) + " after host";
      hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    for (char c : host) {
      if (!isHostChar(c))
        return "invalid character " + base::quoted(std::string_view(&c, 1)) + " in host name";
    }
    url.host = std::string(host);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portPart = authority.substr(colon + 1);
    }
  }
  if (hasPort) url.port = std::string(portPart);
  return std::nullopt;
}

UrlResult parseUrl(std::string_view text) {
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c)))
      return std::unexpected("invalid control character in URL");
    if (c == ' ') return std::unexpected("invalid character \" \" in URL");
  }

  Url url;
  std::string_view rest = text;
  if (!text.empty() && text.front() == ':') return std::unexpected("missing protocol scheme");
  size_t i = 0;
  if (!text.empty() && isAsciiAlpha(text.front())) {
    while (i < text.size() && isSchemeChar(text[i])) ++i;
  }
  if (i > 0 && i < text.size() && text[i] == ':') {
    url.scheme = base::asciiLowerCased(text.substr(0, i));
    rest = text.substr(i + 1);
  } else {
    const std::string_view firstSegment = text.substr(0, text.find_first_of("/?#"));
    if (firstSegment.find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }

  std::string_view fragment;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (auto problem = parseAuthority(rest.substr(0, slash), url)) return std::unexpected(*problem);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto problem = checkPart(rest, isPathChar, "path", false)) return std::unexpected(*problem);
  if (auto problem = checkPart(query, isQueryChar, "query", false))
    return std::unexpected(*problem);
  if (auto problem = checkPart(fragment, isQueryChar, "fragment", false))
    return std::unexpected(*problem);
  url.path = std::string(rest);
  return url;
}

// A port of 1 to 65535 written in decimal digits, or nothing.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string Dsn::envelopeUrl() const {
  std::string url = scheme + "://";
  if (host.find(':') != std::string::npos) {
    url += "[" + host + "]";
  } else {
    url += host;
  }
  if (port != defaultPort(scheme)) url += ":" + std::to_string(port);
  url += pathPrefix;
  url += "/api/" + projectId + "/envelope/";
  return url;
}

std::string Dsn::authHeader(std::string_view clientName, std::string_view clientVersion) const {
  std::string header = "Sentry sentry_version=7, sentry_client=";
  header += clientName;
  header += '/';
  header += clientVersion;
  header += ", sentry_key=" + publicKey;
  if (!secretKey.empty()) header += ", sentry_secret=" + secretKey;
  return header;
}

base::Result<Dsn> parseDsn(std::string_view text) {
  UrlResult url = parseUrl(text);
  if (!url) {
    return std::unexpected(dsnError(
        "invalid url: parse " + base::quoted(base::maskUrlPassword(text)) + ": " + url.error()));
  }
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(dsnError("invalid scheme"));
  if (url->username.empty()) return std::unexpected(dsnError("empty username"));
  if (url->host.empty()) return std::unexpected(dsnError("empty host"));

  Dsn dsn;
  dsn.text = std::string(text);
  dsn.scheme = url->scheme;
  dsn.publicKey = url->username;
  dsn.secretKey = url->password;
  dsn.host = url->host;
  dsn.port = defaultPort(dsn.scheme);
  if (!url->port.empty()) {
    const std::optional<int> port = parsePort(url->port);
    if (!port) return std::unexpected(dsnError("invalid port"));
    dsn.port = *port;
  }

  std::string_view path = url->path;
  if (path.empty() || path == "/") return std::unexpected(dsnError("empty project id"));
  path.remove_prefix(1);  // a path after an authority always starts with "/"
  const size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos) {
    dsn.projectId = std::string(path);
  } else {
    dsn.pathPrefix = "/" + std::string(path.substr(0, lastSlash));
    dsn.projectId = std::string(path.substr(lastSlash + 1));
  }
  if (dsn.projectId.empty()) return std::unexpected(dsnError("empty project id"));
  return dsn;
}

}  // namespace transport
