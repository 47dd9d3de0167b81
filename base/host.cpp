#include "base/host.hpp"

#include <limits.h>
#include <unistd.h>

#include "absl/time/clock.h"

extern char** environ;

namespace base {
namespace {

std::optional<std::string> readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string_view> Host::variable(std::string_view name) const {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Host::nonEmptyVariable(std::string_view name) const {
  std::optional<std::string_view> value = variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

Host processHost() {
  Host host;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    host.environment.emplace(std::string(text.substr(0, equals)),
                             std::string(text.substr(equals + 1)));
  }
  host.clock = [] { return absl::Now(); };
  host.localZone = localZoneOf(host.environment);
  host.hostName = readHostName();
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  host.processorCount = processors > 0 ? static_cast<unsigned>(processors) : 1;
  return host;
}

absl::TimeZone localZoneOf(const Environment& environment) {
  absl::TimeZone zone = absl::UTCTimeZone();
  if (const auto tz = environment.find("TZ"); tz != environment.end()) {
    std::string_view name = tz->second;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty() && !absl::LoadTimeZone(std::string(name), &zone)) zone = absl::UTCTimeZone();
    return zone;
  }
  if (!absl::LoadTimeZone("localtime", &zone)) zone = absl::UTCTimeZone();
  return zone;
}

}  // namespace base
