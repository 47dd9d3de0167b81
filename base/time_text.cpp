/*
 * Builds the text piece by piece, padding each number by hand. The overload taking a zone only
 * looks up the offset at that instant and hands over to the one taking seconds, so both share one
 * layout.
 */
#include "base/time_text.hpp"

#include <cstdint>

namespace base {
namespace {

// Pads with zeros up to `width` but never cuts: 7 at width 2 gives "07". The sign is not counted
// in the width.
void appendNumber(std::string& out, std::int64_t value, std::size_t width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  const std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::string formatRfc3339(absl::Time time, int offsetSeconds, Fraction fraction) {
  // Shifting the instant by the offset and then reading it as UTC yields the local wall clock
  // without needing a zone.
  const absl::Time wall = time + absl::Seconds(offsetSeconds);
  const absl::CivilSecond cs = absl::ToCivilSecond(wall, absl::UTCTimeZone());
  std::string out;
  out.reserve(40);
  appendNumber(out, cs.year(), 4);
  out += '-';
  appendNumber(out, cs.month(), 2);
  out += '-';
  appendNumber(out, cs.day(), 2);
  out += 'T';
  appendNumber(out, cs.hour(), 2);
  out += ':';
  appendNumber(out, cs.minute(), 2);
  out += ':';
  appendNumber(out, cs.second(), 2);

  if (fraction != Fraction::kNone) {
    // Within the second that ToCivilSecond floored to.
    const absl::Duration since = wall - absl::FromCivil(cs, absl::UTCTimeZone());
    std::int64_t nanos = absl::ToInt64Nanoseconds(since);
    std::string digits;
    // All nine digits are needed before cutting: 250000000 becomes "250000" or "25", and 5000 ns
    // keeps its leading zeros as "000005".
    appendNumber(digits, nanos, 9);
    if (fraction == Fraction::kMicroseconds) {
      digits.resize(6);
    } else {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    if (!digits.empty()) {
      out += '.';
      out += digits;
    }
  }

  if (offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  int minutes = offsetSeconds / 60;  // toward zero
  out += minutes < 0 ? '-' : '+';
  // The sign is already written, so both parts below must be positive: -5400 seconds is -90
  // minutes, then "-01:30".
  if (minutes < 0) minutes = -minutes;
  appendNumber(out, minutes / 60, 2);
  out += ':';
  appendNumber(out, minutes % 60, 2);
  return out;
}

std::string formatRfc3339(absl::Time time, const absl::TimeZone& zone, Fraction fraction) {
  return formatRfc3339(time, zone.At(time).offset, fraction);
}

}  // namespace base
