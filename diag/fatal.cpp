#include "diag/fatal.hpp"

#include <unistd.h>

#include <sstream>

#include <boost/stacktrace.hpp>

#include "diag/logline.hpp"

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

void fatalStop(const base::Failure& failure) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  std::string text = formatFatalStop(failure.message(), trace.str());
  writeAll(STDERR_FILENO, text);
  ::_exit(2);
}

}  // namespace diag
