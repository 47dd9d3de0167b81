// The transport to the service: envelopes posted over HTTP(S) by one worker
// thread, wired from the real parts (the libcurl sender, the proxy and trust
// settings of the environment, the host's clock).
#pragma once

#include <memory>

#include "base/host.hpp"
#include "transport/curl.hpp"
#include "transport/dsn.hpp"
#include "transport/transport.hpp"

namespace transport {

// The transport to the service that `dsn` names, in capture order
// (transport/worker.hpp). Reads the proxy variables, SSL_CERT_FILE and
// SSL_CERT_DIR from `host` now; keeps a copy of its clock, not `host` itself.
// libcurl is loaded on the first request, not here; when it cannot be, events
// are dropped like failed requests. Never fails. The worker behind the
// returned transport outlives it: it is kept until the process exits.
std::unique_ptr<Transport> makeHttpTransport(const Dsn& dsn, const base::Host& host);

// The libcurl settings for `dsn` that the environment decides: the proxy
// (transport/proxy.hpp) and the trusted roots (SSL_CERT_FILE, SSL_CERT_DIR).
CurlSettings curlSettingsFromEnvironment(const Dsn& dsn, const base::Environment& environment);

}  // namespace transport
