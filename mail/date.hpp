// Dates of mails: the date-time of a Date field (RFC 5322, with its obsolete
// two-digit years and zone names) and its RFC 3339 form in the DATE entry
// field.
//
//   absl::TimeZone local = diag::diagnosticZone();
//   diag::Result<mail::ZonedTime> date = mail::parseDate("1 Jul 03 10:52 -0000", local);
//   mail::formatRfc3339(*date);  // "2003-07-01T10:52:00Z"
#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "diag/failure.hpp"
#include "mail/header.hpp"

namespace mail {

// A moment and the UTC offset, in seconds east, it is shown with.
struct ZonedTime {
  absl::Time time;
  int offsetSeconds = 0;
};

// What DATE depends on besides the mail: the current time, taken when a mail
// has no usable date, and the host's local zone, which gives zone names their
// offsets. The command uses currentDateContext(); tests pass their own.
struct DateContext {
  absl::Time now;
  absl::TimeZone local;
};

// absl::Now() and the process's local zone (TZ, else the system's zone, else
// UTC).
DateContext currentDateContext();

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
[[nodiscard]] diag::Result<ZonedTime> parseDate(std::string_view value,
                                                const absl::TimeZone& local);

// "2003-07-01T10:52:37+02:00": whole seconds (a fraction is cut off), "Z" for
// a zero offset, otherwise the offset in hours and minutes.
std::string formatRfc3339(const ZonedTime& time);

// The date of the first Date field of `header`. Fails (type mail::DateError)
// when there is none, it is empty, or parseDate fails.
[[nodiscard]] diag::Result<ZonedTime> headerDate(const HeaderBlock& header,
                                                 const absl::TimeZone& local);

// The DATE entry field: the header's date in RFC 3339 form, or `context.now`
// in UTC when the header has no usable date. Cannot fail.
std::string dateFieldValue(const HeaderBlock& header, const DateContext& context);

}  // namespace mail
