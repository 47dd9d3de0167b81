#include "base/signal_names.hpp"

#include <string.h>

namespace base {

std::string signalFullName(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(signal);
}

std::string signalShortName(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) return abbreviation;
  return std::to_string(signal);
}

}  // namespace base
