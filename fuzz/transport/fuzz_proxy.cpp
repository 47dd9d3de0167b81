// The proxy choice for any endpoint and environment:
//   - the result is "" (direct) or exactly the value of the proxy variable
//     that applies (https_proxy, else HTTPS_PROXY for https; http_proxy, else
//     HTTP_PROXY unless REQUEST_METHOD is set, for http; empty means unset),
//     "" when none applies, and that value when no no_proxy list is set;
//   - for an endpoint host a DSN can name (letters, digits, "-._~", or an IPv6
//     address), the no_proxy list in force with "*" or the host's own name
//     added as an entry (also "[v6]", "name:port", ".name", "*.name", the
//     address's own range, other case, blanks around) always connects directly;
//   - NO_PROXY counts for nothing while no_proxy is set.
//
// The input is the endpoint on the first line, "SCHEME HOST PORT" (a scheme
// other than "https" is http; no port or a wrong one is the scheme's), then
// one NAME=VALUE variable per line.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"
#include "base/text.hpp"
#include "property.hpp"
#include "transport/proxy.hpp"

namespace {

struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find('\n');
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Endpoint parseEndpoint(std::string_view line) {
  Endpoint endpoint;
  const std::size_t space = line.find(' ');
  endpoint.scheme = line.substr(0, space) == "https" ? "https" : "http";
  endpoint.port = endpoint.scheme == "https" ? 443 : 80;
  if (space == std::string_view::npos) return endpoint;
  line.remove_prefix(space + 1);
  const std::size_t portAt = line.find(' ');
  endpoint.host = std::string(line.substr(0, portAt));
  if (portAt == std::string_view::npos) return endpoint;
  const std::string_view portText = line.substr(portAt + 1);
  int port = 0;
  for (char c : portText) {
    if (!base::isAsciiDigit(c) || port > 6553) return endpoint;
    port = port * 10 + (c - '0');
  }
  if (port >= 1 && port <= 65535) endpoint.port = port;
  return endpoint;
}

bool isIp(const std::string& host, int family) {
  if (host.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  return inet_pton(family, host.c_str(), address) == 1;
}

// A host a DSN can name: letters, digits, "-", ".", "_" and "~", or an IPv6
// address without its brackets.
bool isEndpointHost(const std::string& host) {
  if (host.empty()) return false;
  if (isIp(host, AF_INET6)) return true;
  for (char c : host) {
    if (!base::isAsciiAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// The value of the first of `names` that is set and not empty.
std::optional<std::string> firstSet(const base::Environment& environment,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const auto it = environment.find(name);
    if (it != environment.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> applicableProxy(const Endpoint& endpoint,
                                           const base::Environment& environment) {
  if (endpoint.scheme == "https") return firstSet(environment, {"https_proxy", "HTTPS_PROXY"});
  if (firstSet(environment, {"REQUEST_METHOD"})) return firstSet(environment, {"http_proxy"});
  return firstSet(environment, {"http_proxy", "HTTP_PROXY"});
}

// Entries of no_proxy that name `endpoint` itself, each of which must send it
// directly whatever else the list holds.
std::vector<std::string> entriesNaming(const Endpoint& endpoint) {
  const std::string& host = endpoint.host;
  const std::string port = std::to_string(endpoint.port);
  std::string upper;
  for (char c : host) upper += base::asciiUpper(c);
  std::vector<std::string> entries = {"*", host, upper, " " + host + "\t"};
  if (isIp(host, AF_INET6)) {
    entries.insert(entries.end(),
                   {"[" + host + "]", "[" + host + "]:" + port, host + "/128", host + "/0"});
  } else if (isIp(host, AF_INET)) {
    entries.insert(entries.end(), {host + ":" + port, host + "/32", host + "/0"});
  } else {
    entries.insert(entries.end(), {host + ":" + port, "." + host, "*." + host, upper + ":" + port});
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> input =
      lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const Endpoint endpoint = parseEndpoint(input[0]);
  base::Environment environment;
  for (std::size_t i = 1; i < input.size(); ++i) {
    const std::size_t equals = input[i].find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(input[i].substr(0, equals)),
                        std::string(input[i].substr(equals + 1)));
  }

  const auto proxyFor = [&endpoint](const base::Environment& variables) {
    return transport::proxyFor(endpoint.scheme, endpoint.host, endpoint.port, variables);
  };
  const std::string proxy = proxyFor(environment);
  const std::optional<std::string> applicable = applicableProxy(endpoint, environment);
  const std::optional<std::string> noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"});
  if (!applicable) {
    fuzz::require(proxy.empty(), "without a proxy variable that applies, the connection is direct");
    return 0;
  }
  fuzz::require(proxy.empty() || proxy == *applicable,
                "the result is direct or the proxy variable that applies");
  if (!noProxy) fuzz::require(proxy == *applicable, "without no_proxy, the proxy is used");
  fuzz::require(proxy.empty() ==
                    (noProxy && transport::bypassesProxy(*noProxy, endpoint.host, endpoint.port)),
                "the connection is direct exactly when the no_proxy list in force says so");

  if (firstSet(environment, {"no_proxy"})) {
    base::Environment everyHost = environment;
    everyHost["NO_PROXY"] = "*";
    fuzz::require(proxyFor(everyHost) == proxy,
                  "NO_PROXY counts for nothing while no_proxy is set");
  }

  if (!isEndpointHost(endpoint.host)) return 0;
  const std::string listName = firstSet(environment, {"no_proxy"}) ? "no_proxy" : "NO_PROXY";
  const std::string list = noProxy.value_or("");
  for (const std::string& entry : entriesNaming(endpoint)) {
    for (const std::string& withEntry : {entry + "," + list, list + "," + entry}) {
      base::Environment bypassing = environment;
      bypassing[listName] = withEntry;
      fuzz::require(transport::bypassesProxy(withEntry, endpoint.host, endpoint.port),
                    "\"*\" or the host's own name in no_proxy bypasses the proxy");
      fuzz::require(proxyFor(bypassing).empty(),
                    "\"*\" or the host's own name in no_proxy means a direct connection");
    }
  }
  return 0;
}
