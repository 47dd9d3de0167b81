// Which proxy, if any, the transport uses for its endpoint, decided here from
// the environment and handed to libcurl explicitly, so that libcurl's own
// reading of the environment (which differs) never applies.
//
// The rules:
//   - an https endpoint uses https_proxy, else HTTPS_PROXY; an http endpoint
//     uses http_proxy, else HTTP_PROXY. Lower case wins when both are set, as
//     with curl, wget and Python; an empty value counts as unset. Under CGI
//     (REQUEST_METHOD set), HTTP_PROXY is ignored, since there it may come
//     from a request's "Proxy:" header. ALL_PROXY is not read.
//   - no_proxy, else NO_PROXY, lists where to connect directly: entries
//     separated by commas, blanks around them ignored, case ignored.
//       "*"                  every host;
//       "example.com", ".example.com", "*.example.com"
//                            that name and every name below it;
//       "192.0.2.1", "::1", "[::1]"
//                            that address, when the endpoint's host is an IP
//                            literal (names are never looked up);
//       "10.0.0.0/8", "fd00::/8"
//                            every IP literal in that range;
//     any entry but "*" may end in ":PORT" ("[::1]:8080" for IPv6), and then
//     matches only that port. Loopback gets no special treatment: list it.
#pragma once

#include <string>
#include <string_view>

#include "base/host.hpp"

namespace transport {

// The proxy URL to use for the endpoint `scheme`://`host`:`port` (`host`
// without IPv6 brackets), or "" for a direct connection. Never fails: an entry
// of no_proxy that cannot be read matches nothing.
std::string proxyFor(std::string_view scheme, std::string_view host, int port,
                     const base::Environment& environment);

// Whether the no_proxy list `noProxy` sends `host`:`port` directly.
bool bypassesProxy(std::string_view noProxy, std::string_view host, int port);

}  // namespace transport
