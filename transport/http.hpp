// The narrow seam between the send worker and the network: one POST, one
// answer. The real sender is libcurl's (transport/curl.hpp); tests plug in
// their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace transport {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;
};

// What the worker needs of an answer: its status and the two headers that
// carry rate limits, when present.
struct HttpAnswer {
  int status = 0;
  std::optional<std::string> sentryRateLimits;  // X-Sentry-Rate-Limits
  std::optional<std::string> retryAfter;        // Retry-After
};

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Posts `request` and returns the answer's status line and headers (its
  // body is never kept). Fails when no complete header block came back: the
  // HTTP library cannot be loaded, or name lookup, connection, TLS or the time
  // limit failed, or the answer was not HTTP.
  [[nodiscard]] virtual base::Result<HttpAnswer> post(const HttpRequest& request) = 0;
};

}  // namespace transport
