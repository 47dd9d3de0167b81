// Host: the one door through which the world outside the program comes in.
// main takes a snapshot of it once, at start, and passes it to whoever needs
// the environment, the time, the local zone, the host's name or its
// processors; tests build their own.
//
//   const base::Host host = base::processHost();
//   if (std::optional<std::string_view> dsn = host.variable("SENTRY_DSN")) ...
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace base {

// Environment variables by name. A variable set to "" is present with "".
using Environment = std::map<std::string, std::string, std::less<>>;

// The wall clock.
using Clock = std::function<absl::Time()>;

struct Host {
  Environment environment;
  Clock clock;
  // Local times (diagnostic lines, event timestamps) and zone names in mail
  // dates are taken in this zone.
  absl::TimeZone localZone = absl::UTCTimeZone();
  std::optional<std::string> hostName;  // none when it cannot be read
  unsigned processorCount = 1;          // logical processors online

  // The value of variable `name`, or nullopt when it is unset.
  std::optional<std::string_view> variable(std::string_view name) const;

  // The value of variable `name` when it is set and not empty.
  std::optional<std::string_view> nonEmptyVariable(std::string_view name) const;

  absl::Time now() const { return clock(); }
};

// The process's host: its environment (of two entries with one name, the
// first, as getenv sees it), the system clock, the zone localZoneOf chooses,
// the host name and the processors online, all read now.
Host processHost();

// The zone that TZ names (a leading ":" dropped), or UTC when TZ is empty or
// names nothing abseil can load (a bare POSIX rule such as "CET-1CEST", say);
// without TZ the system's zone (/etc/localtime), else UTC.
absl::TimeZone localZoneOf(const Environment& environment);

}  // namespace base
