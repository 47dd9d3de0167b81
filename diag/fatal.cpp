#include "diag/fatal.hpp"

#include <errno.h>
#include <unistd.h>

#include <sstream>

#include <boost/stacktrace.hpp>

namespace diag {

std::string formatFatalStop(std::string_view message, std::string_view trace) {
  std::string out = "panic: ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += '\t';
  }
  out += "\n\n";
  out.append(trace);
  return out;
}

void fatalStop(const Failure& failure) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  std::string text = formatFatalStop(failure.message(), trace.str());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(2);
}

}  // namespace diag
