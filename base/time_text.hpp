// Times written as text: the RFC 3339 form of the DATE entry field, of Sentry
// event and breadcrumb timestamps and of an envelope's sent_at.
//
//   formatRfc3339(t, 7200)                                   "2003-07-01T10:52:37+02:00"
//   formatRfc3339(t, absl::UTCTimeZone(), Fraction::kMicroseconds)
//                                                            "2026-03-01T14:05:09.250000Z"
//   formatRfc3339(t, zone, Fraction::kShortest)              "2026-03-01T15:05:09.25+01:00"
#pragma once

#include <string>

#include "absl/time/time.h"

namespace base {

// The digits after the second.
enum class Fraction {
  kNone,          // whole seconds
  kMicroseconds,  // always six digits
  kShortest,      // up to nine digits, trailing zeros dropped (the dot too)
};

// `time` as the wall-clock time at `offsetSeconds` east of UTC: year (at least
// four digits), month, day, "T", hour, minute, second, the fraction (cut off,
// never rounded), then "Z" for a zero offset, else the sign and the offset's
// hours and minutes ("+02:00"; seconds of an offset are cut off).
std::string formatRfc3339(absl::Time time, int offsetSeconds, Fraction fraction = Fraction::kNone);

// The same at the offset that `zone` has at `time`.
std::string formatRfc3339(absl::Time time, const absl::TimeZone& zone, Fraction fraction);

}  // namespace base
