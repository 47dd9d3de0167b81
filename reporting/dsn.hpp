// Sentry DSNs: scheme://PUBLIC[:SECRET]@HOST[:PORT]/[PATH/]PROJECT
#pragma once

#include <string>
#include <string_view>

#include "diag/failure.hpp"

namespace reporting {

struct Dsn {
  std::string text;  // the DSN as given
  std::string scheme;
  std::string publicKey;
  std::string secretKey;  // may be empty
  std::string host;
  int port = 0;            // the scheme's default when the DSN names none
  std::string pathPrefix;  // "" or "/a/b"
  std::string projectId;

  // scheme://host[:port unless the default][pathPrefix]/api/PROJECT/envelope/
  std::string envelopeUrl() const;
  // "Sentry sentry_version=7, sentry_client=NAME/VERSION, sentry_key=PUBLIC[, sentry_secret=SECRET]"
  std::string authHeader(std::string_view clientName, std::string_view clientVersion) const;
};

// Takes a DSN apart. Fails with "[Sentry] DsnParseError: " and the reason:
// "invalid url: ...", "invalid scheme", "empty username", "empty host",
// "invalid port" or "empty project id". No failure text holds the secret key.
[[nodiscard]] diag::Result<Dsn> parseDsn(std::string_view text);

}  // namespace reporting
