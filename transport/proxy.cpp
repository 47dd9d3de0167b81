/*
 * Chooses the proxy URL for one endpoint from an environment map, or gives an empty string for a
 * direct connection. The scheme selects the variables to look up; when they yield a proxy, the
 * no_proxy list is cut at its commas and its entries are tried against host and port until one
 * matches. An entry is tested as an address range, then as a single address, then as a domain
 * name. No state is kept, and an unreadable entry simply fails to match.
 */
#include "transport/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/text.hpp"

namespace transport {
namespace {

// An IPv4 address fills the first 4 bytes and leaves the other 12 zero, so comparing whole arrays
// works for both families once the families agree.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<int> parseNumber(std::string_view text, int max) {
  // At most five digits keep the value at 99999 or below, so it cannot overflow before the check
  // against `max`.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!base::isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// `entry` must not be empty, since front() is called on it; bypassesProxy skips empty entries
// first.
bool entryMatches(std::string_view entry, std::string_view host, int port) {
  if (entry == "*") return true;

  // Split off the port: "[v6]:port", "name:port" or "v4:port"; a bare IPv6
  // address has more than one colon and no port.
  std::string_view name = entry;
  std::string_view portText;
  bool hasPort = false;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else if (const size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    name = entry.substr(0, colon);
    hasPort = true;
    portText = entry.substr(colon + 1);
  }
  if (hasPort) {
    // An empty port, as in "example.com:", is unreadable and so matches no port at all.
    const std::optional<int> entryPort = parseNumber(portText, 65535);
    if (!entryPort || *entryPort != port) return false;
  }
  if (name.empty()) return false;

  const std::optional<IpAddress> hostIp = parseIp(host);
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    const std::optional<IpAddress> network = parseIp(name.substr(0, slash));
    if (!network || !hostIp || network->family != hostIp->family) return false;
    const std::optional<int> bits = parseNumber(name.substr(slash + 1), network->bits());
    return bits && samePrefix(*network, *hostIp, *bits);
  }
  if (const std::optional<IpAddress> address = parseIp(name)) {
    return hostIp && address->family == hostIp->family && address->bytes == hostIp->bytes;
  }
  // From here on the entry is a name. Without this return, the suffix test below would let ".1"
  // match the address 10.0.0.1.
  if (hostIp) return false;

  // The host's own name, also one that losing its leading dot below would
  // leave empty (".").
  if (base::equalsIgnoringAsciiCase(name, host)) return true;
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with(".")) {
    name.remove_prefix(1);
  }
  const std::string domain = base::asciiLowerCased(name);
  const std::string target = base::asciiLowerCased(host);
  // "*." ends up here; an empty domain would otherwise match every host that ends in a dot.
  if (domain.empty()) return false;
  if (target == domain) return true;
  // Requiring the dot keeps "example.com" from matching "badexample.com".
  return target.size() > domain.size() && target.ends_with(domain) &&
         target[target.size() - domain.size() - 1] == '.';
}

// The first of `names` that is set and not empty.
std::optional<std::string> firstSet(const base::Environment& environment,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const auto it = environment.find(name);
    if (it != environment.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

bool bypassesProxy(std::string_view noProxy, std::string_view host, int port) {
  while (!noProxy.empty()) {
    const size_t comma = noProxy.find(',');
    const std::string_view entry = base::trimBlanks(noProxy.substr(0, comma));
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
    // Ends the loop at the last entry: npos + 1 wraps to 0, so nothing would be removed and the
    // entry would repeat forever.
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return false;
}

std::string proxyFor(std::string_view scheme, std::string_view host, int port,
                     const base::Environment& environment) {
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = firstSet(environment, {"https_proxy", "HTTPS_PROXY"});
  } else {
    if (firstSet(environment, {"REQUEST_METHOD"})) {
      proxy = firstSet(environment, {"http_proxy"});
    } else {
      proxy = firstSet(environment, {"http_proxy", "HTTP_PROXY"});
    }
  }
  if (!proxy) return "";
  if (const std::optional<std::string> noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"})) {
    if (bypassesProxy(*noProxy, host, port)) return "";
  }
  return *proxy;
}

}  // namespace transport
