/*
 * Pins down the wording of failures built from error numbers, and the chain of causes that
 * wrapping builds.
 */
#include "base/errors.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace base {
namespace {

// ENOENT's "No such file or directory" comes back in lower case; a number without a description,
// such as 9999, gives "errno" and the number.
TEST(SystemText, LowerCasesTheLibraryDescription) {
  const struct {
    int err;
    const char* text;
  } kCases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EMSGSIZE, "message too long"},
      {ENOBUFS, "no buffer space available"},
      {9999, "errno 9999"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(systemText(c.err), c.text);
  }
}

// fileFailure puts the path between operation and reason; callFailure has no path to name.
TEST(FailureTexts, NameTheOperation) {
  EXPECT_EQ(fileFailure("open", "/etc/brindle/quillpost.toml", EACCES).message(),
            "open /etc/brindle/quillpost.toml: permission denied");
  EXPECT_EQ(fileFailure("read", "/dev/stdin", EBADF).message(),
            "read /dev/stdin: bad file descriptor");
  EXPECT_EQ(callFailure("socket", EMFILE).message(), "socket: too many open files");
}

TEST(Failure, WrappingKeepsTheCauseReachable) {
  Failure eof("EOF", "mail::EndOfInput");
  Failure wrapped = Failure::wrap("readMessage: ", eof);
  EXPECT_EQ(wrapped.message(), "readMessage: EOF");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "EOF");
  EXPECT_EQ(wrapped.cause()->type(), "mail::EndOfInput");
  // The innermost failure has no cause, which is what ends the walk below.
  EXPECT_EQ(wrapped.cause()->cause(), nullptr);

  Failure twice = Failure::wrap("sentry.init: ", wrapped);
  std::vector<std::string> chain;
  // Goes from the outermost failure inwards, so each message is the one before it less one prefix.
  for (const Failure* f = &twice; f != nullptr; f = f->cause()) chain.push_back(f->message());
  EXPECT_EQ(chain,
            (std::vector<std::string>{"sentry.init: readMessage: EOF", "readMessage: EOF", "EOF"}));
}

}  // namespace
}  // namespace base
