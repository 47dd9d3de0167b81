/*
 * Checks that a UniqueFd closes its descriptor once and only while it owns it, through
 * destruction, release, reset and moves. Each case gets two real descriptors, hands them to owners
 * inside a lambda, and the loop then asks the kernel which are still open.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace base {
namespace {

// F_GETFD changes nothing and fails on a closed number. The kernel reuses numbers, so the answer
// holds only if nothing was opened since the close.
bool isOpenFd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two descriptors `a` and `b` handed to owners as each case says; after it,
// which of them are still open (a released one is closed by the test).
TEST(UniqueFd, ClosesWhatItOwnsExactlyWhenItGoes) {
  const struct {
    const char* name;
    std::function<void(int a, int b)> use;
    bool aOpen;
    bool bOpen;
  } kCases[] = {
      {"destruction closes", [](int a, int) { UniqueFd owner(a); }, false, true},
      {"release gives it up",
       [](int a, int) {
         UniqueFd owner(a);
         EXPECT_EQ(owner.release(), a);
         EXPECT_FALSE(owner.valid());
       },
       true, true},
      {"reset closes the old one and owns the new",
       [](int a, int b) {
         UniqueFd owner(a);
         owner.reset(b);
         EXPECT_FALSE(isOpenFd(a));
         EXPECT_EQ(owner.get(), b);
       },
       false, false},
      {"reset to the same descriptor keeps it",
       [](int a, int) {
         UniqueFd owner(a);
         // Closing the old descriptor before comparing would leave the owner with a dead number.
         owner.reset(a);
         EXPECT_TRUE(isOpenFd(a));
       },
       false, true},
      {"a move hands it on",
       [](int a, int) {
         UniqueFd first(a);
         UniqueFd second(std::move(first));
         EXPECT_EQ(first.get(), -1);
         EXPECT_EQ(second.get(), a);
       },
       false, true},
      {"a move assignment closes what the target owned",
       [](int a, int b) {
         UniqueFd first(a);
         UniqueFd second(b);
         second = std::move(first);
         EXPECT_FALSE(isOpenFd(b));
         // The release lets `a` outlive both owners, so the case expects it open, while `b` was
         // closed by the assignment.
         EXPECT_EQ(second.release(), a);
       },
       true, false},
      {"a failed open's -1 owns nothing",
       [](int, int) {
         UniqueFd owner(-1);
         EXPECT_FALSE(owner);
       },
       true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    c.use(a, b);
    EXPECT_EQ(isOpenFd(a), c.aOpen);
    EXPECT_EQ(isOpenFd(b), c.bOpen);
    // Only what is still open is closed, so that the next case starts without leaked descriptors
    // and no number is closed twice.
    if (isOpenFd(a)) ::close(a);
    if (isOpenFd(b)) ::close(b);
  }
}

}  // namespace
}  // namespace base
