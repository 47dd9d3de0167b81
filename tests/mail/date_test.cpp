/*
 * Checks how the text of a Date field becomes a time with a UTC offset, mostly by running tables
 * of inputs through parseDate and comparing the results as RFC 3339 text. A result depends on the
 * text and on the local time zone handed in, which decides what a zone name such as EST means. The
 * dateFieldValue tests work one level up: they start from a header block and a host that supplies
 * clock and zone, and expect the current time in UTC where the field gives no usable date.
 */
#include "mail/date.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "base/time_text.hpp"
#include "gtest/gtest.h"

namespace mail {
namespace {

// Comparing text checks the moment and the offset together. 10:52:37+02:00 and 08:52:37Z are the
// same moment, so a comparison of times alone would not notice a lost offset.
std::string rfc3339(const ZonedTime& date) {
  return base::formatRfc3339(date.time, date.offsetSeconds);
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. If a name cannot be loaded, the test is marked as failed but runs on
// with UTC, which LoadTimeZone then leaves in its output.
absl::TimeZone loadZone(const std::string& name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
  return zone;
}

// Fixes what the parser tolerates. The weekday may contradict the date (1 July 2003 was a Tuesday,
// yet "Sun" passes), and runs of blanks and a folded line are accepted. Two-digit years up to 68
// fall in the 2000s and those from 69 in the 1900s. In a numeric zone the hours and minutes are
// simply added up, so +2460 is 24 hours plus 60 minutes, shown as +25:00.
TEST(ParseDateTest, ReadsTheAcceptedForms) {
  const struct {
    std::string_view value;
    std::string_view expected;
  } kCases[] = {
      {"Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"1 Jul 03 10:52 -0000", "2003-07-01T10:52:00Z"},
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "2003-07-01T10:52:37+02:00"},
      {"Tue, 1 Jul 2003 10:52:37 EST", "2003-07-01T10:52:37Z"},
      {"Tue, 01 Jul 2003 10:52:37 -0700", "2003-07-01T10:52:37-07:00"},
      {"tUE, 1 jUL 2003 10:52:37 +0000", "2003-07-01T10:52:37Z"},
      {"Sun, 1 Jul 2003 10:52:37 +0000", "2003-07-01T10:52:37Z"},
      {"1  Jul   2003  10:52   +0130", "2003-07-01T10:52:00+01:30"},
      {"Tue,   1 Jul 2003 9:05 +0000", "2003-07-01T09:05:00Z"},
      {" \t Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      {"Tue, 1 Jul 2003\r\n 10:52:37 +0200", "2003-07-01T10:52:37+02:00"},
      // Two-digit years.
      {"1 Jan 68 00:00 +0000", "2068-01-01T00:00:00Z"},
      {"1 Jan 69 00:00 +0000", "1969-01-01T00:00:00Z"},
      {"1 Jan 00 00:00 +0000", "2000-01-01T00:00:00Z"},
      {"31 Dec 99 23:59 +0000", "1999-12-31T23:59:00Z"},
      {"1 Jan 0000 00:00 +0000", "0000-01-01T00:00:00Z"},
      // Days that exist.
      {"29 Feb 2004 12:00 +0000", "2004-02-29T12:00:00Z"},
      {"29 Feb 2000 12:00 +0000", "2000-02-29T12:00:00Z"},
      {"29 Feb 04 12:00 +0000", "2004-02-29T12:00:00Z"},
      {"31 Dec 2003 12:00 +0000", "2003-12-31T12:00:00Z"},
      // Fractions are cut off.
      {"1 Jul 2003 10:52:37.999 +0200", "2003-07-01T10:52:37+02:00"},
      {"1 Jul 2003 10:52:37,5 +0000", "2003-07-01T10:52:37Z"},
      {"1 Jul 2003 10:52:37.1234567891234 +0000", "2003-07-01T10:52:37Z"},
      // Numeric zones, including the 24-hour and 60-minute ones seen in the wild.
      {"1 Jul 2003 10:52 +2400", "2003-07-01T10:52:00+24:00"},
      {"1 Jul 2003 10:52 +2460", "2003-07-01T10:52:00+25:00"},
      {"1 Jul 2003 10:52 -0060", "2003-07-01T10:52:00-01:00"},
      {"1 Jul 2003 10:52 -0001", "2003-07-01T10:52:00-00:01"},
      // Zone names, none of them used by UTC.
      {"1 Jul 2003 10:52 UT", "2003-07-01T10:52:00Z"},
      {"1 Jul 2003 10:52 UTC", "2003-07-01T10:52:00Z"},
      {"1 Jul 2003 10:52 GMT", "2003-07-01T10:52:00Z"},
      {"Tue, 1 Jul 2003 10:52:37 GMT+3", "2003-07-01T10:52:37+03:00"},
      {"Tue, 1 Jul 2003 10:52:37 GMT-11", "2003-07-01T10:52:37-11:00"},
      {"Tue, 1 Jul 2003 10:52:37 GMT+23", "2003-07-01T10:52:37+23:00"},
      // A T with four characters after it ends the date: the hour count is ignored.
      {"Tue, 1 Jul 2003 10:52:37 GMT+023", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 +03", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 -12", "2003-07-01T10:52:37Z"},
      // A sign and a one-digit hour count is such a name too.
      {"Tue, 1 Jul 2003 10:52:37 +3", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 -9", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 CEST", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 ABCDT", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 ChST", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 MeST", "2003-07-01T10:52:37Z"},
      {"Tue, 1 Jul 2003 10:52:37 WITA", "2003-07-01T10:52:37Z"},
      // What follows the date.
      {"Thu, 20 Nov 1997 09:55:06 MDT (MDT)", "1997-11-20T09:55:06Z"},
      {"1 Jul 2003 10:52 +0200 (a (nested) comment) (another)", "2003-07-01T10:52:00+02:00"},
      {"1 Jul 2003 10:52 +0200 (escaped \\) paren)", "2003-07-01T10:52:00+02:00"},
      {"1 Jul 2003 10:52 +0200 trailing words (unclosed", "2003-07-01T10:52:00+02:00"},
      {"1 Jul 2003 10:52 +0200\t", "2003-07-01T10:52:00+02:00"},
  };
  // With UTC as the local zone, names such as EST or CEST are unknown, so the clock time stays and
  // the offset is zero. Under New York the EST case would come out an hour later, with -04:00.
  const absl::TimeZone utc = loadZone("UTC");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    base::Result<ZonedTime> date = parseDate(c.value, utc);
    // This must stop the test, since the next line dereferences the result. The message is
    // evaluated only when the assertion fails, so error() is not called on a date that parsed.
    ASSERT_TRUE(date.has_value()) << date.error().message();
    EXPECT_EQ(rfc3339(*date), c.expected);
  }
}

// Many of these texts differ from an accepted one in a single detail, so they mark where the
// grammar ends. A zone may be +2460 but not +2500 or +0061, while a time of day stops at 23:59:59,
// without a leap second. An unclosed comment is refused when it directly follows the zone,
// although the accepted forms include one where other words come first.
TEST(ParseDateTest, RejectsOtherForms) {
  const std::string_view kCases[] = {
      "",
      "yesterday",
      "2003-07-01T10:52:37Z",
      "Tue 1 Jul 2003 10:52:37 +0200",
      "Tue, 1 Jul 2003 10:52:37 +02:00",
      "Tue,1 Jul 2003 10:52:37 +0200",
      "Tuesday, 1 Jul 2003 10:52:37 +0200",
      "1 July 2003 10:52:37 +0200",
      "1\tJul 2003 10:52 +0000",
      "1 Jul 2003 10:52 GMT+3 (comment)",
      // Days that do not exist.
      "29 Feb 2003 12:00 +0000",
      "29 Feb 1900 12:00 +0000",
      "31 Apr 2003 12:00 +0000",
      "0 Jul 2003 12:00 +0000",
      "32 Jul 2003 12:00 +0000",
      "123 Jul 2003 12:00 +0000",
      // Years of other lengths.
      "1 Jul 3 10:52 +0000",
      "1 Jul 203 10:52 +0000",
      "1 Jul 20031 10:52 +0000",
      "1 Jul +1 10:52 +0000",
      // Times out of range or of other lengths.
      "1 Jul 2003 24:00 +0000",
      "1 Jul 2003 123:00 +0000",
      "1 Jul 2003 10:5 +0000",
      "1 Jul 2003 10:60 +0000",
      "1 Jul 2003 10:52:60 +0000",
      "1 Jul 2003 10:52:7 +0000",
      "1 Jul 2003 10:52.5 +0000",
      "1 Jul 2003 10:52:37. +0000",
      "1 Jul 2003 10:52",
      // Zones.
      "1 Jul 2003 10:52 +2500",
      "1 Jul 2003 10:52 +0061",
      "1 Jul 2003 10:52 -123",
      "1 Jul 2003 10:52 +24",
      "1 Jul 2003 10:52 GMT+24",
      "1 Jul 2003 10:52 GMT+",
      "1 Jul 2003 10:52 GMTX",
      "1 Jul 2003 10:52 UTCX",
      "1 Jul 2003 10:52 est",
      "1 Jul 2003 10:52 Est",
      "1 Jul 2003 10:52 EST5",
      "1 Jul 2003 10:52 ES",
      "1 Jul 2003 10:52 ABCD",
      "1 Jul 2003 10:52 ABCDE",
      "1 Jul 2003 10:52 ABCDEF",
      "1 Jul 2003 10:52 Z",
      // CRs and comments.
      "Tue, 1 Jul 2003 10:52:37 +0200\r",
      "Tue, 1 Jul 2003 10:52:37\r +0200",
      "Tue, 1 Jul 2003 10:52:37 +0200 (unclosed",
      "Tue, 1 Jul 2003 10:52:37 +0200 (a) (b",
      "Tue, 1 Jul 2003 10:52:37 +0200 ((((((()",
      "Tue, 1 Jul 2003 10:52:37 +0200 (ends in a backslash\\",
  };
  const absl::TimeZone utc = loadZone("UTC");
  for (std::string_view value : kCases) {
    SCOPED_TRACE(value);
    base::Result<ZonedTime> date = parseDate(value, utc);
    // On an unwanted success this prints what the text was taken for; the dereference is evaluated
    // only in that case.
    ASSERT_FALSE(date.has_value()) << rfc3339(*date);
    // The type string is compared, not the message, so the wording of date errors can change
    // without touching this table.
    EXPECT_EQ(date.error().type(), "mail::DateError");
  }
}

// Shows the three outcomes for a zone name. In New York, EDT is in effect in July, so 10:52:37
// stays and gets -04:00. EST is known there but not in effect in July: 10:52:37 at -05:00 is
// 15:52:37 in UTC, which local time shows as 11:52:37-04:00. CET was never used there, so the
// clock time stays with offset zero. The LMT case has an offset of 4:56:02 behind UTC, of which
// the text shows only hours and minutes.
TEST(ParseDateTest, TakesZoneNamesFromTheLocalZone) {
  const struct {
    std::string zone;
    std::string_view value;
    std::string_view expected;
  } kCases[] = {
      // A name in effect keeps the wall-clock time.
      {"America/New_York", "Tue, 1 Jul 2003 10:52:37 EDT", "2003-07-01T10:52:37-04:00"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 EST", "2003-01-01T10:00:00-05:00"},
      // A name used at other times fixes the moment; the local offset shows it.
      {"America/New_York", "Tue, 1 Jul 2003 10:52:37 EST", "2003-07-01T11:52:37-04:00"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 EDT", "2003-01-01T09:00:00-05:00"},
      // Names the zone never used.
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 CET", "2003-01-01T10:00:00Z"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 GMT", "2003-01-01T10:00:00Z"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 GMT+3", "2003-01-01T10:00:00+03:00"},
      // Numeric zones and UTC never consult the local zone.
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 +0100", "2003-01-01T10:00:00+01:00"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 UTC", "2003-01-01T10:00:00Z"},
      {"America/New_York", "Wed, 1 Jan 2003 10:00:00 UT", "2003-01-01T10:00:00Z"},
      {"Australia/Sydney", "Tue, 1 Jul 2003 10:52:37 AEST", "2003-07-01T10:52:37+10:00"},
      {"Australia/Sydney", "Wed, 1 Jan 2003 10:00:00 AEDT", "2003-01-01T10:00:00+11:00"},
      {"Australia/Sydney", "Wed, 1 Jan 2003 10:00:00 AEST", "2003-01-01T11:00:00+11:00"},
      {"Australia/Sydney", "Tue, 1 Jul 2003 10:52:37 AEDT", "2003-07-01T09:52:37+10:00"},
      {"Australia/Sydney", "Tue, 1 Jul 2003 10:52:37 EDT", "2003-07-01T10:52:37Z"},
      {"UTC", "Tue, 1 Jul 2003 10:52:37 EST", "2003-07-01T10:52:37Z"},
      {"UTC", "Tue, 1 Jul 2003 10:52:37 GMT+3", "2003-07-01T10:52:37+03:00"},
      // GMT used locally takes GMT's offset there, not a count of hours.
      {"Europe/London", "Tue, 1 Jul 2003 10:52:37 GMT", "2003-07-01T11:52:37+01:00"},
      {"Europe/London", "Wed, 1 Jan 2003 10:00:00 GMT", "2003-01-01T10:00:00Z"},
      {"Europe/London", "Wed, 1 Jan 2003 10:00:00 GMT+1", "2003-01-01T10:00:00+01:00"},
      // A signed hour count is a name some zones use.
      {"Europe/Istanbul", "Tue, 1 Jul 2025 10:52:37 +03", "2025-07-01T10:52:37+03:00"},
      // A name from before standard time, with its local mean time offset.
      {"America/New_York", "1 Jan 1880 00:00 LMT", "1880-01-01T00:00:00-04:56"},
  };
  for (const auto& c : kCases) {
    // The zone belongs in the trace because the same text appears under several zones with
    // different results.
    SCOPED_TRACE(c.zone + ": " + std::string(c.value));
    base::Result<ZonedTime> date = parseDate(c.value, loadZone(c.zone));
    ASSERT_TRUE(date.has_value()) << date.error().message();
    EXPECT_EQ(rfc3339(*date), c.expected);
  }
}

// Covers the ways a header can lack a usable date: no field, an empty one, or text in another
// form. Only the first Date field is tried, so a good second one does not rescue a bad first one.
TEST(DateFieldValueTest, FallsBackToTheCurrentTimeInUtc) {
  base::Host host;
  // A fixed clock makes the fallback predictable. The extra 750 milliseconds show that fractions
  // are cut off and not rounded: 14:05:09.750 is written as 14:05:09Z.
  host.clock = [] {
    return absl::FromCivil(absl::CivilSecond(2026, 3, 1, 14, 5, 9), absl::UTCTimeZone()) +
           absl::Milliseconds(750);
  };
  // A zone other than UTC is needed to prove that the fallback ignores it; in New York the same
  // moment would read 09:05:09-05:00. The last case then shows that zone names in the field do use
  // it.
  host.localZone = loadZone("America/New_York");
  const struct {
    const char* name;
    HeaderBlock header;
    std::string_view expected;
  } kCases[] = {
      {"no Date field", {}, "2026-03-01T14:05:09Z"},
      {"empty Date field", {{"Date", {""}}}, "2026-03-01T14:05:09Z"},
      {"unparsable Date field", {{"Date", {"yesterday"}}}, "2026-03-01T14:05:09Z"},
      {"RFC 3339 Date field", {{"Date", {"2003-07-01T10:52:37Z"}}}, "2026-03-01T14:05:09Z"},
      {"first Date field counts",
       {{"Date", {"yesterday", "Tue, 1 Jul 2003 10:52:37 +0200"}}},
       "2026-03-01T14:05:09Z"},
      {"parsable Date field",
       {{"Date", {"Tue, 1 Jul 2003 10:52:37 +0200"}}},
       "2003-07-01T10:52:37+02:00"},
      {"local zone name",
       {{"Date", {"Tue, 1 Jul 2003 10:52:37 EST"}}},
       "2003-07-01T11:52:37-04:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dateFieldValue(c.header, host), c.expected);
  }
}

// The command's own host reads the zone that TZ names.
TEST(DateFieldValueTest, ProcessHostFollowsTz) {
  // EST in July tells the zones apart: New York knows the name and shifts the time to its summer
  // offset, while Sydney and UTC do not know it and keep 10:52:37.
  const HeaderBlock header = {{"Date", {"Tue, 1 Jul 2003 10:52:37 EST"}}};
  const struct {
    const char* tz;
    std::string_view expected;
  } kCases[] = {
      {"America/New_York", "2003-07-01T11:52:37-04:00"},
      {"Australia/Sydney", "2003-07-01T10:52:37Z"},
      {"UTC", "2003-07-01T10:52:37Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    // A new host for each case keeps the TZ value of one case out of the next.
    base::Host host = base::processHost();
    host.environment["TZ"] = c.tz;
    // The zone is held apart from the environment, so it has to be worked out again after TZ is
    // set. Without this step the host would keep the zone it was created with, and the result
    // would depend on the machine running the test.
    host.localZone = base::localZoneOf(host.environment);
    EXPECT_EQ(dateFieldValue(header, host), c.expected);
  }
}

// A million nested parentheses would exhaust the stack of a parser that recurses per level, and
// would take far too long in one that rescans from each opening. Depth alone must not be the
// reason for refusal: the unclosed text fails, and the same text with a matching number of closing
// parentheses parses.
TEST(ParseDateTest, HandlesDeepCommentsInOnePass) {
  std::string open = "1 Jul 2003 10:52 +0200 " + std::string(1000000, '(');
  EXPECT_FALSE(parseDate(open, absl::UTCTimeZone()).has_value());
  std::string closed = open + std::string(1000000, ')');
  EXPECT_TRUE(parseDate(closed, absl::UTCTimeZone()).has_value());
}

}  // namespace
}  // namespace mail
