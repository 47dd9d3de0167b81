/*
 * Turns a message and its attributes into one complete string first, then sends it through a
 * descriptor loop that the fatal stop uses too.
 */
#include "diag/logline.hpp"

#include <errno.h>
#include <unistd.h>

#include "base/quote.hpp"

namespace diag {

std::string formatDiagnosticLine(absl::Time now, const absl::TimeZone& zone,
                                 std::string_view message, std::span<const Attribute> attributes) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ERROR ", now, zone);
  line.append(message);
  for (const Attribute& attr : attributes) {
    line += ' ';
    // Keys are quoted like values, so a space or '=' inside either cannot pass for a separator.
    line += base::quoteIfNeeded(attr.key);
    line += '=';
    line += base::quoteIfNeeded(attr.value);
  }
  line += '\n';
  return line;
}

void writeAll(int fd, std::string_view data) {
  // One write carries the whole line; a pipe may still take it in parts, and
  // then the rest follows at once.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write took no bytes, so the same data is tried again.
      if (errno == EINTR) continue;
      return;
    }
    // If 40 of 100 bytes were taken, the next pass starts at byte 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeDiagnosticLine(const base::Host& host, std::string_view message,
                         std::initializer_list<Attribute> attributes) {
  const std::string line =
      formatDiagnosticLine(host.now(), host.localZone, message,
                           std::span<const Attribute>(attributes.begin(), attributes.size()));
  writeAll(STDERR_FILENO, line);
}

}  // namespace diag
