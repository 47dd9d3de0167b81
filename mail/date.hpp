// Dates of mails: the date-time of a Date field (RFC 5322, with its obsolete
// two-digit years and zone names) and the DATE entry field made from it.
//
//   base::Result<mail::ZonedTime> date = mail::parseDate("1 Jul 03 10:52 -0000", zone);
//   base::formatRfc3339(date->time, date->offsetSeconds);  // "2003-07-01T10:52:00Z"
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "base/host.hpp"
#include "mail/header.hpp"

namespace mail {

// The type name of the date parser's failures.
inline constexpr std::string_view kDateErrorType = "mail::DateError";

// A moment and the UTC offset, in seconds east, it is shown with.
struct ZonedTime {
  absl::Time time;
  int offsetSeconds = 0;
};

// Parses a Date field's value. Accepts an optional day name with a comma, a
// day of one or two digits that exists in that month, a month name in any
// letter case, a year of four digits or two (69-99 are 19xx, 00-68 20xx),
// hour:minute with optional :second and fraction, and a zone: +hhmm/-hhmm, UT,
// UTC, GMT with an optional signed hour count, a signed hour count alone,
// three upper-case letters, four or five ending in T, ChST, MeST or WITA.
// Comments may follow. A numeric zone keeps its offset; UT and UTC are zero; a
// name that `local` uses (preferably in effect at that moment) fixes the
// moment with its offset there and the result shows `local`'s offset at that
// moment; GMT+h otherwise gives h hours; any other name gives zero.
// Fails (type mail::DateError) on a CR without LF, an unclosed comment after
// the date, or text that has none of the accepted forms.
[[nodiscard]] base::Result<ZonedTime> parseDate(std::string_view value,
                                                const absl::TimeZone& local);

// The date of the first Date field of `header`. Fails (type mail::DateError)
// when there is none, it is empty, or parseDate fails.
[[nodiscard]] base::Result<ZonedTime> headerDate(const HeaderBlock& header,
                                                 const absl::TimeZone& local);

// The DATE entry field: the header's date, zone names read in `host`'s local
// zone, in RFC 3339 form with whole seconds; or `host`'s current time in UTC
// when the header has no usable date. Cannot fail.
std::string dateFieldValue(const HeaderBlock& header, const base::Host& host);

}  // namespace mail
