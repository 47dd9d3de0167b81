#include "journal/writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "journal/entry.hpp"
#include "tests/journal/receiver.hpp"

namespace journal {
namespace {

using namespace std::string_literals;
using testing::Receiver;

const std::map<std::string, std::string> kFields = {
    {"QUILLPOST_VERSION", "v0.1.0"},
    {"FROM", "Cron Daemon <root@host>"},
    {"TO", "root"},
    {"SUBJECT", "Cron <root@host> run-parts /etc/cron.daily"},
    {"DATE", "2026-03-01T14:05:09+01:00"},
    {"DESTINATION", "root"},
};

TEST(SendEntry, DeliversPriorityMessageAndFieldsInOneDatagram) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(sendEntry("line one\nline two", 6, kFields, receiver.path()).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_TRUE(datagram.fds.empty());
  EXPECT_EQ(datagram.payload,
            "PRIORITY=6\n"
            "MESSAGE\n\x11\0\0\0\0\0\0\0line one\nline two\n"
            "DATE=2026-03-01T14:05:09+01:00\n"
            "DESTINATION=root\n"
            "FROM=Cron Daemon <root@host>\n"
            "QUILLPOST_VERSION=v0.1.0\n"
            "SUBJECT=Cron <root@host> run-parts /etc/cron.daily\n"
            "TO=root\n"s);
}

TEST(SendEntry, MissingJournalSocketFailsAndTheSocketStaysUsable) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  const std::string absent = receiver.path() + ".absent";
  auto failed = sendEntry("hello", 6, kFields, absent);
  ASSERT_FALSE(failed.has_value());

  ASSERT_TRUE(sendEntry("hello", 6, kFields, receiver.path()).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_EQ(failed.error().message(), "write unixgram " + datagram.sender + "->" + absent +
                                          ": sendmsg: no such file or directory");
}

TEST(SendEntry, LargeMessageArrivesWholeThroughADescriptor) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  std::string message;
  for (int i = 0; message.size() < (std::size_t{3} << 20); ++i)
    message += "line " + std::to_string(i) + "\n";
  message.pop_back();
  const auto filesBefore = testing::largeEntryFiles();
  ASSERT_TRUE(sendEntry(message, 6, kFields, receiver.path()).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_EQ(datagram.payload, "");
  ASSERT_EQ(datagram.fds.size(), 1u);
  const std::string content = testing::readFile(datagram.fds[0]);
  close(datagram.fds[0]);
  auto want = buildEntry(message, 6, kFields);
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(content == *want) << "got " << content.size() << " bytes, want " << want->size();
  EXPECT_EQ(testing::largeEntryFiles(), filesBefore);
}

TEST(SendEntry, BadFieldNameSendsNothing) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  auto sent = sendEntry("hello", 6, {{"lower", "x"}}, receiver.path());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "invalid journal field name: lower");
  ASSERT_TRUE(sendEntry("next", 6, {}, receiver.path()).has_value());
  EXPECT_EQ(receiver.receive().payload, "PRIORITY=6\nMESSAGE=next\n");
}

TEST(SendEntry, ConcurrentCallersEachDeliverTheirEntry) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);  // one byte per thread: no shared words
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { ok[i] = sendEntry("same", 6, kFields, receiver.path()).has_value(); });
  }
  std::string sender;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    auto datagram = receiver.receive();
    ASSERT_TRUE(datagram.received);
    EXPECT_EQ(datagram.payload, *buildEntry("same", 6, kFields));
    if (i == 0) sender = datagram.sender;
    EXPECT_EQ(datagram.sender, sender);  // one socket for the whole process
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i] != 0) << i;
}

// The process's socket is created on the first call, so this runs in a fresh
// process of its own.
TEST(SendEntryDeathTest, SocketCreationFailureIsFinal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit saved = {};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        auto first = sendEntry("hello", 6, kFields, "/nonexistent");
        setrlimit(RLIMIT_NOFILE, &saved);
        auto second = sendEntry("hello", 6, kFields, "/nonexistent");
        const std::string want = "could not initialize socket to journald";
        const bool ok = !first && first.error().message() == want && !second &&
                        second.error().message() == want;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace journal
