// Where finished events go: the delivery to the service, or (without a DSN, and
// in tests) something that keeps or drops them.
#pragma once

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "reporting/curl.hpp"
#include "reporting/dsn.hpp"
#include "reporting/proxy.hpp"

namespace reporting {

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes one finished event (the event payload). Never waits for the network.
  virtual void send(nlohmann::json event) = 0;
  // Waits until everything sent before has been dealt with, at most `timeout`.
  // True when it all was, false when the time ran out.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// The delivery to the service that `dsn` names: envelopes posted over HTTP(S)
// by one worker thread, in capture order (reporting/worker.hpp). Reads the
// proxy variables, SSL_CERT_FILE and SSL_CERT_DIR now, on the calling thread.
// libcurl is loaded on the first request, not here; when it cannot be, events
// are dropped like failed requests. Never fails. The worker behind the
// returned transport outlives it: it is kept until the process exits.
std::unique_ptr<Transport> makeHttpTransport(const Dsn& dsn);

// The libcurl settings for `dsn` that the environment decides: the proxy
// (reporting/proxy.hpp) and the trusted roots (SSL_CERT_FILE, SSL_CERT_DIR).
CurlSettings curlSettingsFromEnvironment(const Dsn& dsn, const EnvironmentReader& environment);

}  // namespace reporting
