// Diagnostic lines: the only thing quillpost ever writes to standard error
// besides a fatal stop. One line looks like
//
//   2026/03/01 14:05:09 ERROR Error reading message from stdin error=EOF
//
// local date and time, the level, the message as given, then key=value
// attributes. A key or value is put in double quotes, with escapes, when it is
// empty or holds anything that would make the line ambiguous or unreadable.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace diag {

struct Attribute {
  std::string_view key;
  std::string_view value;
};

// `text` as it stands in a diagnostic line: unchanged, or quoted and escaped.
// Accepts any bytes.
std::string quoteIfNeeded(std::string_view text);

// `text` always in double quotes, escaped as in a diagnostic line.
std::string quoted(std::string_view text);

// One whole line, line feed included, for the moment `now` in `zone`.
std::string formatDiagnosticLine(absl::Time now, absl::TimeZone zone, std::string_view message,
                                 std::span<const Attribute> attributes);

// The zone diagnostic lines are written in: the one TZ names when TZ is set
// (UTC when it is empty or cannot be loaded), else the system's zone, else UTC.
absl::TimeZone diagnosticZone();

// Writes all of `data` to descriptor `fd`, going on after partial writes and
// interruptions. Errors are ignored: it serves standard error, where there is
// nowhere left to report them.
void writeAll(int fd, std::string_view data);

// Writes one ERROR line to standard error in a single write. Errors of the
// write itself are ignored: there is nowhere left to report them.
void writeDiagnosticLine(std::string_view message, std::initializer_list<Attribute> attributes);

}  // namespace diag
