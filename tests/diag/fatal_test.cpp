/*
 * Checks the text a fatal stop leaves behind, first as a string built from a message and a fixed
 * trace, then as the standard error and exit status of a real process.
 */
#include "diag/fatal.hpp"

#include <gtest/gtest.h>

namespace diag {
namespace {

TEST(FormatFatalStop, IndentsEveryFollowingLine) {
  // A tab follows each line feed of the message, a final one too: "ends with a break" plus a line
  // feed gives a line holding just a tab.
  const struct {
    std::string message;
    std::string text;
  } kCases[] = {
      {"unable to read debug info", "panic: unable to read debug info\n\nTRACE"},
      {"unmarshal: decoding failed due to the following error(s):\n\n'sentry' x",
       "panic: unmarshal: decoding failed due to the following error(s):\n\t\n\t'sentry' "
       "x\n\nTRACE"},
      {"ends with a break\n", "panic: ends with a break\n\t\n\nTRACE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(formatFatalStop(c.message, "TRACE"), c.text);
  }
}

TEST(FatalStop, WritesPanicAndATraceThenExitsWithTwo) {
  // EXPECT_EXIT makes the call in a child process, since it must not return, and matches the
  // pattern against the child's standard error.
  EXPECT_EXIT(fatalStop(base::Failure("line one\nline two")), testing::ExitedWithCode(2),
              "^panic: line one\n\tline two\n\n"
              " 0# diag::fatalStop\\(base::Failure const&\\) in [^\n]*/diag_[a-z_]*test\n"
              " 1# [^\n]*FatalStop_WritesPanicAndATraceThenExitsWithTwo_Test::TestBody\\(\\) in "
              "[^\n]*\n");
}

}  // namespace
}  // namespace diag
