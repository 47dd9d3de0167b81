// Parsing the date-time of a Date field.
//
// The value first loses every CR LF pair (a CR left over rejects it) and its
// leading blanks. Then the end of the date proper is found, so that what
// trails a zone can be told apart from the zone itself:
//   - when the first "+" or "-" has at least four characters after it, the
//     date ends with the fourth of them (a numeric zone);
//   - else, when the first upper-case T after the first character has at least
//     four characters after it, the date ends with that T (a zone name ending
//     in T, followed by a comment);
//   - else the date is the whole text.
// After the date only blanks and (nested, backslash-escaped) comments are
// looked at; an unclosed "(" rejects the value, anything else is ignored.
//
// The date proper must then read, items separated by one or more spaces:
//   [day-name "," SP] day month year hour ":" minute [":" second [fraction]] zone
// The optional parts make 48 forms in all; at each point the next characters
// decide which forms can still fit, so one pass reads them all.
//
// Zone names get their offset from the host's local zone, through abseil's
// view of it: the zone's history is walked transition by transition to learn
// which abbreviations it has used and with which offsets.
#include "mail/date.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/time_text.hpp"

namespace mail {
namespace {

// A walk through a zone's history stops here; real zones have about a thousand
// transitions up to the end of abseil's table.
constexpr int kMaxTransitions = 100000;

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

base::Failure dateFailure(std::string text) {
  return base::Failure(std::move(text), kDateErrorType);
}

std::unexpected<base::Failure> unparsable() {
  return std::unexpected(dateFailure("date has none of the accepted forms"));
}

using base::isAsciiDigit;
using base::isAsciiUpper;
using base::isBlank;

// Index of `text`'s first three characters in `names` (any letter case), or -1.
template <size_t N>
int nameIndex(const std::array<std::string_view, N>& names, std::string_view text) {
  if (text.size() < 3) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (base::equalsIgnoringAsciiCase(text.substr(0, 3), names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Reads the items of the date proper from the front of a text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }
  bool startsWithDigit() const { return !rest_.empty() && isAsciiDigit(rest_[0]); }

  bool take(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // One or more spaces (tabs do not separate items).
  bool takeSpaces() {
    if (!take(' ')) return false;
    while (take(' ')) {
    }
    return true;
  }

  // Exactly `count` digits.
  bool takeDigits(size_t count, int& value) {
    if (rest_.size() < count) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!isAsciiDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    value = v;
    rest_.remove_prefix(count);
    return true;
  }

  // One digit, or two when two follow.
  bool takeOneOrTwoDigits(int& value) {
    if (rest_.size() >= 2 && isAsciiDigit(rest_[1])) return takeDigits(2, value);
    return takeDigits(1, value);
  }

  // A three-letter name from `names`, any letter case; sets its index.
  template <size_t N>
  bool takeName(const std::array<std::string_view, N>& names, int& index) {
    index = nameIndex(names, rest_);
    if (index < 0) return false;
    rest_.remove_prefix(3);
    return true;
  }

  // "." or "," and digits: nanoseconds from the first nine, the rest dropped.
  bool takeFraction(int64_t& nanos) {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isAsciiDigit(rest_[1])) {
      return false;
    }
    size_t i = 1;
    int64_t value = 0;
    int kept = 0;
    for (; i < rest_.size() && isAsciiDigit(rest_[i]); ++i) {
      if (kept < 9) {
        value = value * 10 + (rest_[i] - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) value *= 10;
    nanos = value;
    rest_.remove_prefix(i);
    return true;
  }

 private:
  std::string_view rest_;
};

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Length of a sign and an hour count of at most 23 at the front of `text`, or
// 0 when there is none.
size_t signedHoursLength(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return 0;
  size_t i = 1;
  int value = 0;
  for (; i < text.size() && isAsciiDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 23) return 0;
  }
  return i > 1 ? i : 0;
}

// Whether all of `text` is a zone name: GMT with an optional signed hour
// count, a signed hour count, three upper-case letters, four or five ending in
// T, ChST, MeST or WITA. (UTC is taken before this.)
bool isZoneName(std::string_view text) {
  if (text.size() < 2) return false;
  if (text == "ChST" || text == "MeST") return true;
  if (text.starts_with("GMT")) return 3 + signedHoursLength(text.substr(3)) == text.size();
  if (text[0] == '+' || text[0] == '-') return signedHoursLength(text) == text.size();
  size_t upper = 0;
  while (upper < text.size() && upper < 6 && isAsciiUpper(text[upper])) ++upper;
  if (upper != text.size()) return false;
  switch (upper) {
    case 3:
      return true;
    case 4:
      return text[3] == 'T' || text == "WITA";
    case 5:
      return text[4] == 'T';
    default:
      return false;
  }
}

// The abbreviations a zone has used, each with its offset, in order of first use.
struct ZoneType {
  std::string abbreviation;
  int offset;
};

std::vector<ZoneType> zoneTypes(const absl::TimeZone& zone) {
  std::vector<ZoneType> types;
  auto add = [&types](const absl::TimeZone::CivilInfo& info) {
    for (const ZoneType& type : types) {
      if (type.offset == info.offset && type.abbreviation == info.zone_abbr) return;
    }
    types.push_back({info.zone_abbr, info.offset});
  };
  absl::TimeZone::CivilTransition transition;
  absl::Time t = absl::InfinitePast();
  bool any = false;
  for (int n = 0; n < kMaxTransitions && zone.NextTransition(t, &transition); ++n) {
    absl::Time at = zone.At(transition.to).trans;
    if (at <= t) break;
    if (!any) add(zone.At(at - absl::Seconds(1)));
    add(zone.At(at));
    any = true;
    t = at;
  }
  if (!any) add(zone.At(absl::UnixEpoch()));
  return types;
}

// The offset that zone name `name` has in `local` for the wall-clock time
// `wall` (a civil time read as if in UTC): preferably the name's offset in
// effect at that moment (a zone may have used one name with two offsets, for
// standard and summer time), else the offset the name had when it was first
// used. Nothing when `local` never used the name.
std::optional<int> localNameOffset(const absl::TimeZone& local, std::string_view name,
                                   absl::Time wall) {
  std::vector<ZoneType> types = zoneTypes(local);
  for (const ZoneType& type : types) {
    if (type.abbreviation != name) continue;
    absl::TimeZone::CivilInfo info = local.At(wall - absl::Seconds(type.offset));
    if (name == info.zone_abbr) return info.offset;
  }
  for (const ZoneType& type : types) {
    if (type.abbreviation == name) return type.offset;
  }
  return std::nullopt;
}

// Removes CR LF pairs; nothing when a CR is left over.
std::optional<std::string> withoutCrLf(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r') {
      out += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Whether what follows the date is free of unclosed comments. Only blanks and
// comments are read; anything else ends the check.
bool trailingCommentsClosed(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && isBlank(text[i])) ++i;
  while (i < n && text[i] == '(') {
    ++i;
    size_t depth = 1;
    while (i < n && depth > 0) {
      if (text[i] == '\\' && i + 1 < n) {
        i += 2;
        continue;
      }
      if (text[i] == '(') {
        ++depth;
      } else if (text[i] == ')') {
        --depth;
      }
      ++i;
    }
    if (depth > 0) return false;
    while (i < n && isBlank(text[i])) ++i;
  }
  return true;
}

// Splits the text into the date proper and what follows it.
std::pair<std::string_view, std::string_view> splitDate(std::string_view text) {
  size_t sign = text.find_first_of("+-");
  if (sign != std::string_view::npos && text.size() - sign >= 5) {
    return {text.substr(0, sign + 5), text.substr(sign + 5)};
  }
  size_t t = text.find('T', 1);
  if (t != std::string_view::npos && text.size() - t >= 5) {
    return {text.substr(0, t + 1), text.substr(t + 1)};
  }
  return {text, {}};
}

struct ParsedZone {
  enum Kind { kOffset, kUtc, kName } kind;
  int offset = 0;  // for kOffset
};

std::optional<ParsedZone> parseZone(std::string_view text) {
  if (text.size() == 5 && (text[0] == '+' || text[0] == '-')) {
    Scanner digits(text.substr(1));
    int hours = 0;
    int minutes = 0;
    if (digits.takeDigits(2, hours) && digits.takeDigits(2, minutes)) {
      // Offsets of 24 hours and 60 minutes occur in the wild and are kept.
      if (hours > 24 || minutes > 60) return std::nullopt;
      int offset = (hours * 60 + minutes) * 60;
      return ParsedZone{ParsedZone::kOffset, text[0] == '-' ? -offset : offset};
    }
  }
  if (text == "UT" || text == "UTC") return ParsedZone{ParsedZone::kUtc};
  if (isZoneName(text)) return ParsedZone{ParsedZone::kName};
  return std::nullopt;
}

}  // namespace

base::Result<ZonedTime> parseDate(std::string_view value, const absl::TimeZone& local) {
  std::optional<std::string> cleaned;
  if (value.find('\r') != std::string_view::npos) {
    cleaned = withoutCrLf(value);
    if (!cleaned) return std::unexpected(dateFailure("date holds a CR without LF"));
    value = *cleaned;
  }
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);

  auto [date, trailer] = splitDate(value);
  if (!trailingCommentsClosed(trailer)) {
    return std::unexpected(dateFailure("date is followed by an unclosed comment"));
  }

  Scanner in(date);
  int index = 0;
  if (!in.startsWithDigit()) {
    if (!in.takeName(kDayNames, index) || !in.take(',') || !in.takeSpaces()) {
      return unparsable();
    }
  }
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  if (!in.takeOneOrTwoDigits(day) || !in.takeSpaces() || !in.takeName(kMonthNames, month) ||
      !in.takeSpaces()) {
    return unparsable();
  }
  ++month;
  if (!in.takeDigits(4, year)) {
    if (!in.takeDigits(2, year)) return unparsable();
    year += year >= 69 ? 1900 : 2000;
  }
  if (!in.takeSpaces() || !in.takeOneOrTwoDigits(hour) || !in.take(':') ||
      !in.takeDigits(2, minute)) {
    return unparsable();
  }
  if (in.take(':')) {
    if (!in.takeDigits(2, second)) return unparsable();
    in.takeFraction(nanos);
  }
  if (!in.takeSpaces()) return unparsable();
  std::string_view zoneText = in.rest();
  std::optional<ParsedZone> zone = parseZone(zoneText);
  if (!zone || hour > 23 || minute > 59 || second > 59 || day < 1 ||
      day > daysInMonth(month, year)) {
    return unparsable();
  }

  // The wall-clock time read as if in UTC; each zone kind then moves it.
  const absl::Time wall = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second),
                                          absl::UTCTimeZone()) +
                          absl::Nanoseconds(nanos);
  switch (zone->kind) {
    case ParsedZone::kOffset:
      return ZonedTime{wall - absl::Seconds(zone->offset), zone->offset};
    case ParsedZone::kUtc:
      return ZonedTime{wall, 0};
    case ParsedZone::kName:
      break;
  }
  if (std::optional<int> offset = localNameOffset(local, zoneText, wall)) {
    absl::Time moment = wall - absl::Seconds(*offset);
    return ZonedTime{moment, local.At(moment).offset};
  }
  if (zoneText.size() > 3 && zoneText.starts_with("GMT")) {
    std::string_view count = zoneText.substr(4);
    int hours = 0;
    for (char c : count) hours = hours * 10 + (c - '0');
    int offset = (zoneText[3] == '-' ? -hours : hours) * 3600;
    return ZonedTime{wall - absl::Seconds(offset), offset};
  }
  return ZonedTime{wall, 0};
}

base::Result<ZonedTime> headerDate(const HeaderBlock& header, const absl::TimeZone& local) {
  std::string value = headerValue(header, "Date");
  if (value.empty()) return std::unexpected(dateFailure("no Date field"));
  return parseDate(value, local);
}

std::string dateFieldValue(const HeaderBlock& header, const base::Host& host) {
  base::Result<ZonedTime> date = headerDate(header, host.localZone);
  if (!date) return base::formatRfc3339(host.now(), 0);
  return base::formatRfc3339(date->time, date->offsetSeconds);
}

}  // namespace mail
