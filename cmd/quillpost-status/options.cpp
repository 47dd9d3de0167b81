/*
 * Turns the command line into StatusOptions, or into a finished Answer when the run is to end
 * there: help and version with status 0, a mistake with status 2. Words are read from left to
 * right and the first one that settles the matter ends the reading, so "--help --bogus" shows the
 * usage and "--bogus --help" is a mistake. Rules that span several options are checked after the
 * last word, as options may come in any order. The --since text is only stored here; readSince
 * turns it into a time, since that needs a clock and a zone.
 */
#include "cmd/quillpost-status/options.hpp"

#include <cstdint>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace status {
namespace {

constexpr std::string_view kUsage =
    "Usage: quillpost-status [OPTION...] [NAME]\n"
    "       quillpost-status --watch [--state-file PATH] [--since WHEN]\n"
    "                                [--spool DIR] [--spool-bound SPAN]\n"
    "Show the jobs the journal tells of (quillpost-run monitors, cron jobs by\n"
    "their mail, units with quillpost-notify reports, mails a rule named the\n"
    "job of) and the systemd timers: last run, result, last success, recent\n"
    "results and the next run due. NAME keeps the jobs whose name holds it.\n"
    "\n"
    "  --since WHEN        read entries from WHEN on: 12h, 7d, 2026-12-17,\n"
    "                      \"2026-12-17 03:00\" (default: the whole journal)\n"
    "  --recent N          results in the strip of marks (default 10, at most 100)\n"
    "  --json              the jobs as JSON, for scripts\n"
    "  --summary           one line: \"12 jobs: 11 ok, 1 failing\"\n"
    "  --directory DIR     read the journal files in DIR (and no timers)\n"
    "  --watch             write a \"missed\" entry for each job overdue beyond its\n"
    "                      margin, and a \"back\" entry when it runs again; and a\n"
    "                      \"problem\" entry when cron stops, a timer breaks or\n"
    "                      stops, or the forwarder's spool waits too long, and a\n"
    "                      \"resolved\" one when that ends\n"
    "  --state-file PATH   the misses and problems the watch has reported\n"
    "                      (default /var/lib/quillpost/watch.state)\n"
    "  --spool DIR         the forwarder's spool (default /var/lib/quillpost-forwarder)\n"
    "  --spool-bound SPAN  the longest an envelope may wait there (default 1h)\n"
    "  --help, --version\n";

app::Answer mistake(const std::string& problem) {
  return app::Answer{"", "quillpost-status: " + problem + "\n" + std::string(kUsage), 2};
}

// A span is one number and one unit letter: the last byte is the unit and all before it must be
// the number, so "90s" is 90 seconds, while "1h30m" would need "1h30" to be a number.
std::optional<absl::Duration> spanOf(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  // The bound keeps the products below far from overflow: 100,000,000 weeks are 16,800,000,000
  // hours, which 64 bits hold with ease.
  const std::optional<std::uint64_t> n =
      base::parseWholeNumber(text.substr(0, text.size() - 1), 100'000'000);
  if (!n) return std::nullopt;
  const auto count = static_cast<std::int64_t>(*n);
  switch (unit) {
    case 's':
      return absl::Seconds(count);
    case 'm':
      return absl::Minutes(count);
    case 'h':
      return absl::Hours(count);
    case 'd':
      // A day is 24 elapsed hours, not a calendar day, so "1d" across a clock change lands on
      // another wall-clock hour.
      return absl::Hours(24 * count);
    case 'w':
      return absl::Hours(24 * 7 * count);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string usageText() { return std::string(kUsage); }

std::variant<absl::Time, std::string> readSince(std::string_view text, absl::Time now,
                                                const absl::TimeZone& zone) {
  // Spans can go first without catching dates: "2026-12-17" ends in a digit, which is no unit, so
  // it falls through to the formats.
  if (const std::optional<absl::Duration> span = spanOf(text)) return now - *span;
  const std::string value(text);
  absl::Time time;
  std::string error;
  // ParseTime must use up the whole text, so "2026-12-17 03:00" fails the first format on its
  // remainder and matches the second. Parts a format lacks are zero, which makes a bare day its
  // midnight.
  for (const char* format : {"%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S"}) {
    if (absl::ParseTime(format, value, zone, &time, &error)) return time;
  }
  // This form carries its own offset from UTC, so `zone` has no part in it.
  if (absl::ParseTime(absl::RFC3339_full, value, &time, &error)) return time;
  return "--since: expected 12h, 7d, 2026-12-17 or 2026-12-17 03:00, got " + base::quoted(text);
}

std::variant<StatusOptions, app::Answer> readStatusOptions(std::span<char* const> argv,
                                                           std::string_view version) {
  StatusOptions options;
  // Kept apart from nameFilter because an empty NAME counts as given too: "" followed by "backup"
  // is one name too many.
  bool haveName = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view word = argv[i];
    if (word == "--help") return app::Answer{std::string(kUsage), "", 0};
    if (word == "--version") {
      return app::Answer{"quillpost-status " + std::string(version) + "\n", "", 0};
    }
    // A lone "-" is taken as a NAME, not as an option.
    if (!word.starts_with("-") || word == "-") {
      if (haveName) return mistake("NAME: give one name at most");
      options.nameFilter = std::string(word);
      haveName = true;
      continue;
    }
    std::string_view name = word;
    std::optional<std::string_view> inlineValue;
    // Only the first "=" splits, so "--state-file=/tmp/a=b" keeps "/tmp/a=b" whole. "--since="
    // gives an empty value, which differs from none.
    if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
      name = word.substr(0, equals);
      inlineValue = word.substr(equals + 1);
    }
    const bool flag = name == "--json" || name == "--summary" || name == "--watch";
    if (flag) {
      if (inlineValue) return mistake(std::string(name) + ": unknown option");
      if (name == "--json") options.json = true;
      if (name == "--summary") options.summary = true;
      if (name == "--watch") options.watch = true;
      continue;
    }
    // Names are checked before a value is sought, so an unknown option at the end is called
    // unknown and not short of a value.
    if (name != "--since" && name != "--recent" && name != "--directory" &&
        name != "--state-file" && name != "--spool" && name != "--spool-bound") {
      return mistake(std::string(name) + ": unknown option");
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < argv.size()) {
      // The next word is the value whatever it looks like, a leading "-" included; moving `i`
      // keeps it from being read again as an option.
      value = argv[++i];
    } else {
      return mistake(std::string(name) + ": needs a value");
    }
    // A repeated option overwrites the earlier value, so the last one holds.
    if (name == "--since") options.since = std::string(value);
    if (name == "--directory") options.directory = std::string(value);
    if (name == "--state-file") options.stateFile = std::string(value);
    if (name == "--spool") options.spool = std::string(value);
    if (name == "--spool-bound") {
      const std::optional<absl::Duration> span = spanOf(value);
      if (!span || *span <= absl::ZeroDuration()) {
        return mistake("--spool-bound: expected a span such as 30m, 2h or 1d, got " +
                       base::quoted(value));
      }
      options.spoolBound = *span;
    }
    if (name == "--recent") {
      // The parser bounds the number from above only, so zero is turned away here.
      const std::optional<std::uint64_t> n = base::parseWholeNumber(value, kMaxRecent);
      if (!n || *n == 0) {
        return mistake("--recent: expected a whole number from 1 to 100, got " +
                       base::quoted(value));
      }
      options.recent = static_cast<std::size_t>(*n);
    }
  }
  if (options.json && options.summary) return mistake("--json and --summary: give one of them");
  if (options.watch && (haveName || options.json || options.summary)) {
    return mistake("--watch: takes no NAME, --json or --summary");
  }
  return options;
}

}  // namespace status
