#include "diag/stdfds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace diag {
namespace {

// A closed standard input reads as empty, and a later socket cannot take
// descriptor 0.
TEST(EnsureStandardDescriptors, FillsClosedOnesWithDevNull) {
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(2);
        ensureStandardDescriptors();
        char c;
        bool emptyInput = ::read(0, &c, 1) == 0;
        int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        bool stderrOpen = ::fcntl(2, F_GETFD) != -1;
        std::_Exit(emptyInput && sock > 2 && stderrOpen ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace diag
