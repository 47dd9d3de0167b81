// Diagnostic lines: the only thing quillpost ever writes to standard error
// besides a fatal stop. One line looks like
//
//   2026/03/01 14:05:09 ERROR Error reading message from stdin error=EOF
//
// local date and time, the level, the message as given, then key=value
// attributes, each key and value as base::quoteIfNeeded shows it.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/host.hpp"

namespace diag {

struct Attribute {
  std::string_view key;
  std::string_view value;
};

// One whole line, line feed included, for the moment `now` in `zone`.
std::string formatDiagnosticLine(absl::Time now, const absl::TimeZone& zone,
                                 std::string_view message, std::span<const Attribute> attributes);

// Writes all of `data` to descriptor `fd`, going on after partial writes and
// interruptions. Errors are ignored: it serves standard error, where there is
// nowhere left to report them.
void writeAll(int fd, std::string_view data);

// Writes one ERROR line, stamped with `host`'s clock in its local zone, to
// standard error in a single write. Errors of the write itself are ignored.
void writeDiagnosticLine(const base::Host& host, std::string_view message,
                         std::initializer_list<Attribute> attributes);

}  // namespace diag
