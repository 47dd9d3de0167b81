// Sentry DSNs: scheme://PUBLIC[:SECRET]@HOST[:PORT]/[PATH/]PROJECT, taken apart
// once at start, and the two things the transport derives from one: the
// envelope endpoint and the X-Sentry-Auth header.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace transport {

// The type name of parseDsn's failures.
inline constexpr std::string_view kDsnParseErrorType = "reporting::DsnParseError";

struct Dsn {
  std::string text;        // the DSN as given
  std::string scheme;      // "http" or "https"
  std::string publicKey;   // the user name, percent-escapes decoded
  std::string secretKey;   // the password, decoded; may be empty
  std::string host;        // without the brackets of an IPv6 literal
  int port = 0;            // the scheme's default when the DSN names none
  std::string pathPrefix;  // "" or "/a/b"
  std::string projectId;

  // scheme://host[:port unless the default][pathPrefix]/api/PROJECT/envelope/
  std::string envelopeUrl() const;
  // "Sentry sentry_version=7, sentry_client=NAME/VERSION, sentry_key=PUBLIC[,
  // sentry_secret=SECRET]"
  std::string authHeader(std::string_view clientName, std::string_view clientVersion) const;
};

// Takes a DSN apart. Fails with "[Sentry] DsnParseError: " and the reason, the
// first that applies in this order: "invalid url: parse \"DSN\": PROBLEM" (the
// text does not parse as a URL; the DSN is repeated with its secret key masked
// as "xxxxx"), "invalid scheme", "empty username", "empty host", "invalid port"
// or "empty project id". Accepts any bytes; no failure text holds the secret key.
[[nodiscard]] base::Result<Dsn> parseDsn(std::string_view text);

}  // namespace transport
