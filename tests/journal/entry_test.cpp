/*
 * Checks how a message, a priority and a map of fields become the bytes of a journal entry, and
 * which priorities and field names are refused. A value without a line feed is written as
 * NAME=value; one with a line feed is written as the name, a line feed, an 8-byte length and the
 * raw value, each form closed by a line feed. Most tests compare the joined bytes, while the last
 * one looks at the separate pieces to see that the message is referenced. An entry therefore needs
 * its message to outlive it.
 */
#include "journal/entry.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace journal {
namespace {

using namespace std::string_literals;

// The 8-byte little-endian length of a length-prefixed record.
std::string length(std::uint64_t n) {
  std::string bytes;
  // The lowest byte goes first: a length of 3 gives the byte 3 and then seven zero bytes.
  for (int i = 0; i < 8; ++i, n >>= 8) bytes += static_cast<char>(n & 0xff);
  return bytes;
}

// Literals holding NUL bytes carry the s suffix, without which the string would end at the first
// NUL and the case would test less than it shows. The first case spells its length out as 0x11,
// which is 17: 8 bytes, a line feed and 8 bytes. Fields are expected in the map's order, sorted by
// name, whatever order a case lists them in.
TEST(BuildEntry, WritesExactBytes) {
  const struct {
    const char* name;
    std::string message;
    std::map<std::string, std::string> fields;
    std::string want;
  } kCases[] = {
      {"two-line message is length-prefixed",
       "line one\nline two",
       {},
       "PRIORITY=6\n"
       "MESSAGE\n\x11\0\0\0\0\0\0\0line one\nline two\n"s},
      {"empty message is a plain record", "", {}, "PRIORITY=6\nMESSAGE=\n"},
      {"one-line message is plain", "backup done", {}, "PRIORITY=6\nMESSAGE=backup done\n"},
      {"message of a lone line feed", "\n", {}, "PRIORITY=6\nMESSAGE\n" + length(1) + "\n\n"},
      {"field value with a line feed is length-prefixed",
       "m",
       {{"SUBJECT", "a\nb"}},
       "PRIORITY=6\nMESSAGE=m\nSUBJECT\n" + length(3) + "a\nb\n"},
      {"CR and NUL pass unchanged in plain records",
       "ends in CR\r",
       {{"FROM", "a\0b"s}, {"TO", "\r"}},
       "PRIORITY=6\nMESSAGE=ends in CR\r\nFROM=a\0b\nTO=\r\n"s},
      {"NUL and CR pass unchanged in length-prefixed records",
       "\0\r\n"s,
       {},
       "PRIORITY=6\nMESSAGE\n" + length(3) + "\0\r\n\n"s},
      {"equals sign in a value needs no escape",
       "a=b",
       {{"SUBJECT", "x=y"}},
       "PRIORITY=6\nMESSAGE=a=b\nSUBJECT=x=y\n"},
      {"every entry field once after PRIORITY and MESSAGE",
       "body",
       {{"QUILLPOST_VERSION", "v1.2.3"},
        {"FROM", "cron@host"},
        {"TO", "root"},
        {"SUBJECT", "Cron <root@host> job"},
        {"DATE", "2026-03-01T14:05:09+01:00"},
        {"DESTINATION", "root"}},
       "PRIORITY=6\nMESSAGE=body\nDATE=2026-03-01T14:05:09+01:00\nDESTINATION=root\n"
       "FROM=cron@host\nQUILLPOST_VERSION=v1.2.3\nSUBJECT=Cron <root@host> job\nTO=root\n"},
      {"no DESTINATION record without the field",
       "body",
       {{"QUILLPOST_VERSION", "v1.2.3"}, {"FROM", ""}, {"TO", ""}, {"SUBJECT", ""}, {"DATE", ""}},
       "PRIORITY=6\nMESSAGE=body\nDATE=\nFROM=\nQUILLPOST_VERSION=v1.2.3\nSUBJECT=\nTO=\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto entry = buildEntry(c.message, 6, c.fields);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    EXPECT_EQ(entry->bytes(), c.want);
    // The size must equal the number of bytes produced, as it is asked for separately from them.
    EXPECT_EQ(entry->size(), c.want.size());
  }
}

TEST(BuildEntry, WorkedExampleSizes) {
  auto entry = buildEntry("line one\nline two", 6, {});
  ASSERT_TRUE(entry.has_value());
  // The priority record takes 11 bytes. The message record takes 34: 8 for the name and its line
  // feed, 8 for the length, 17 for the text and 1 for the closing line feed.
  EXPECT_EQ(entry->size(), 11u + 34u);
  EXPECT_EQ(entry->bytes().substr(0, 11), "PRIORITY=6\n");
}

TEST(BuildEntry, WritesPriorityAsOneDigit) {
  // These are all the priorities accepted; the next test refuses the neighbours on both sides, -1
  // and 8.
  for (int priority = 0; priority <= 7; ++priority) {
    SCOPED_TRACE(priority);
    auto entry = buildEntry("", priority, {});
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->bytes(), "PRIORITY=" + std::to_string(priority) + "\nMESSAGE=\n");
  }
}

// Each case breaks one rule, and the error repeats the offending number or name unchanged, even a
// name that is empty or holds a line feed. One bad field refuses the whole entry.
TEST(BuildEntry, RefusesWhatCannotBeWritten) {
  const struct {
    const char* name;
    int priority;
    std::map<std::string, std::string> fields;
    std::string want;
  } kCases[] = {
      {"negative priority", -1, {}, "invalid journal priority -1"},
      {"priority above debug", 8, {}, "invalid journal priority 8"},
      {"empty name", 6, {{"", "x"}}, "invalid journal field name: "},
      {"leading underscore", 6, {{"_PID", "1"}}, "invalid journal field name: _PID"},
      {"lower case", 6, {{"from", "x"}}, "invalid journal field name: from"},
      {"space", 6, {{"MY FIELD", "x"}}, "invalid journal field name: MY FIELD"},
      {"equals sign", 6, {{"A=B", "x"}}, "invalid journal field name: A=B"},
      {"line feed", 6, {{"A\nB", "x"}}, "invalid journal field name: A\nB"},
      {"non-ASCII letter", 6, {{"FR\xc3\x96M", "x"}}, "invalid journal field name: FR\xc3\x96M"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto entry = buildEntry("m", c.priority, c.fields);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().message(), c.want);
  }
}

// Capitals, digits and underscores are accepted, but an underscore may not come first. A leading
// digit and a trailing underscore are both fine.
TEST(IsValidFieldName, AcceptsTheEntryFieldsAndTheRule) {
  const struct {
    const char* name;
    bool want;
  } kCases[] = {
      {"QUILLPOST_VERSION", true},
      {"FROM", true},
      {"DESTINATION", true},
      {"A", true},
      {"A_1", true},
      {"9LIVES", true},
      {"TRAILING_", true},
      {"", false},
      {"_HIDDEN", false},
      {"Mixed", false},
      {"A-B", false},
      {"A.B", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidFieldName(c.name), c.want);
  }
}

// The message is referenced, not copied: an entry for a 64 MiB message is
// built in an address space with 16 MiB to spare, and its pieces point into
// the caller's message.
TEST(BuildEntry, ReferencesTheMessageInsteadOfCopyingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  // The address space limit set below would hamper every later test, so it is confined to a child
  // process, which reports through its exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string message(std::size_t{64} << 20, 'x');
    // Read after the message is allocated, so that the page count, the first number in statm,
    // already includes its 64 MiB.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The current size plus 16 MiB leaves room for the entry's small parts but not for a second
    // copy of the message.
    const rlimit limit = {pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (16 << 20),
                          RLIM_INFINITY};
    // Status 3 tells a limit that could not be set from a wrong entry, which gives 1. _exit ends
    // the child without running the exit handlers it inherited from the test program.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    auto entry = buildEntry(message, 6, {{"FROM", "root"}});
    bool referenced = false;
    if (entry) {
      // Equal addresses, not equal contents, show that a piece is the caller's own message.
      for (std::string_view piece : entry->pieces()) referenced |= piece.data() == message.data();
    }
    // In order: 11 for the priority record, 8 for "MESSAGE=", the message, 1 for its line feed and
    // 10 for "FROM=root" with its line feed. The message has no line feed, so it takes the plain
    // form.
    const bool ok = entry && referenced && entry->size() == 11 + 8 + message.size() + 1 + 10;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace journal
