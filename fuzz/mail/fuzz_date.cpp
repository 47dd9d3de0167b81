// Any Date value parses or fails cleanly, with and without a local zone that
// has names of its own, and what parses can be written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time_text.hpp"
#include "mail/date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const absl::TimeZone kZones[] = {
      absl::UTCTimeZone(),
      [] {
        absl::TimeZone zone;
        if (!absl::LoadTimeZone("Australia/Sydney", &zone)) zone = absl::UTCTimeZone();
        return zone;
      }(),
  };
  std::string_view value(reinterpret_cast<const char*>(data), size);
  for (const absl::TimeZone& zone : kZones) {
    base::Result<mail::ZonedTime> date = mail::parseDate(value, zone);
    if (date && base::formatRfc3339(date->time, date->offsetSeconds).size() < 20) __builtin_trap();
  }
  return 0;
}
