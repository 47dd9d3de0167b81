// quillpost-status' command line:
//
//   quillpost-status [--since WHEN] [--recent N] [--json | --summary]
//                    [--directory DIR] [NAME]
//   quillpost-status --watch [--state-file PATH] [--since WHEN] [--directory DIR]
//                    [--spool DIR] [--spool-bound SPAN]
//
// NAME keeps the jobs whose name holds it. Options take their value as the
// next word or after "=".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "absl/time/time.h"
#include "app/answer.hpp"

namespace status {

// Where the watch keeps the misses it has reported (StateDirectory=quillpost).
inline constexpr std::string_view kDefaultStateFile = "/var/lib/quillpost/watch.state";
// The forwarder's spool, which the watch checks (its StateDirectory).
inline constexpr std::string_view kDefaultSpool = "/var/lib/quillpost-forwarder";
// How long an envelope may wait in the spool before the watch tells of it.
inline constexpr absl::Duration kDefaultSpoolBound = absl::Hours(1);
// The most marks of the strip (--recent).
inline constexpr std::size_t kMaxRecent = 100;

struct StatusOptions {
  std::optional<std::string> since;      // --since, as given; read by readSince
  std::size_t recent = 10;               // --recent
  bool json = false;                     // --json
  bool summary = false;                  // --summary
  std::optional<std::string> directory;  // --directory: journal files of a directory
  std::string nameFilter;                // NAME
  bool watch = false;                    // --watch
  std::string stateFile = std::string(kDefaultStateFile);  // --state-file
  std::string spool = std::string(kDefaultSpool);          // --spool
  absl::Duration spoolBound = kDefaultSpoolBound;          // --spool-bound
};

// The usage text that --help prints.
std::string usageText();

// Reads `argv` (argv[0] first). --help gives the usage on standard output,
// status 0; --version "quillpost-status VERSION\n"; a mistake
// "quillpost-status: PROBLEM\n" and the usage on standard error, status 2,
// PROBLEM one of
//   "OPTION: unknown option", "OPTION: needs a value",
//   "--recent: expected a whole number from 1 to 100, got \"VALUE\"",
//   "--json and --summary: give one of them",
//   "--watch: takes no NAME, --json or --summary",
//   "--spool-bound: expected a span such as 30m, 2h or 1d, got \"VALUE\"",
//   "NAME: give one name at most".
std::variant<StatusOptions, app::Answer> readStatusOptions(std::span<char* const> argv,
                                                           std::string_view version);

// A --since value at `now`: a span back from now ("90s", "30m", "12h", "7d",
// "2w"; a number and a unit), a day ("2026-12-17", its midnight in `zone`),
// a day and time ("2026-12-17 03:00" or with seconds, in `zone`) or RFC 3339
// ("2026-12-17T03:00:00+01:00"). Fails with "--since: expected 12h, 7d,
// 2026-12-17 or 2026-12-17 03:00, got \"TEXT\"".
std::variant<absl::Time, std::string> readSince(std::string_view text, absl::Time now,
                                                const absl::TimeZone& zone);

}  // namespace status
