#include "base/signal_names.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace base {
namespace {

TEST(SignalNames, FullAndShortSideBySide) {
  const struct {
    int signal;
    const char* full;
    const char* shortName;
  } kCases[] = {
      {SIGTERM, "SIGTERM", "TERM"},  {SIGKILL, "SIGKILL", "KILL"},
      {SIGSEGV, "SIGSEGV", "SEGV"},  {SIGHUP, "SIGHUP", "HUP"},
      {SIGABRT, "SIGABRT", "ABRT"},  {40, "signal 40", "40"},  // a real-time signal
      {0, "signal 0", "0"},          {-1, "signal -1", "-1"},
      {1000, "signal 1000", "1000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(signalFullName(c.signal), c.full);
    EXPECT_EQ(signalShortName(c.signal), c.shortName);
  }
}

}  // namespace
}  // namespace base
