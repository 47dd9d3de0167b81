/*
 * Drives JournalWriter from sendEntry() to the datagram or file that a Receiver gets. A
 * FakeFileSystem supplies the journald settings, the file system size and the journald binary, so
 * the size limits do not depend on the machine, while sockets and /dev/shm are real. Tests of
 * limits start from a copy of the roomy setup and add the file that narrows it. Where an entry
 * must be refused, a later accepted one often follows, and its arrival as the next datagram shows
 * that the refusal sent nothing.
 */
#include "journal/writer.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_file_system.hpp"
#include "journal/entry.hpp"
#include "receiver.hpp"

namespace journal {
namespace {

using namespace std::string_literals;
using testing::Receiver;

// journald's defaults for a volatile journal on a file system of 16 GiB:
// journal files of 128 MiB.
base::FakeFileSystem roomyJournal() {
  base::FakeFileSystem files;
  files.directories.insert("/run/log/journal");
  files.fileSystems["/run"] = std::uint64_t{16} << 30;
  return files;
}

// Shared by the tests that need no special limits. Tests that add files call roomyJournal() for a
// copy of their own.
const base::FakeFileSystem kRoomyJournal = roomyJournal();

// A std::map hands out its keys in sorted order, so the fields arrive from DATE to TO and not in
// the order written here.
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
  JournalWriter writer(kRoomyJournal, receiver.path());
  ASSERT_TRUE(writer.sendEntry("line one\nline two", kPriorityInfo, kFields).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_TRUE(datagram.fds.empty());
  // A value with a line feed takes the binary form: the name, a line feed, the length as 64-bit
  // little-endian, the data and a line feed. The length is 8 + 1 + 8 = 17, or \x11. The s suffix
  // keeps the NUL bytes, at which a plain C string would end.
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
  // A name in the receiver's own temporary directory, where nothing exists until the rename below.
  const std::string later = receiver.path() + ".later";
  JournalWriter writer(kRoomyJournal, later);
  auto failed = writer.sendEntry("hello", kPriorityInfo, kFields);
  ASSERT_FALSE(failed.has_value());

  // The journal appears at the path; the same writer now reaches it.
  ASSERT_EQ(::rename(receiver.path().c_str(), later.c_str()), 0);
  ASSERT_TRUE(writer.sendEntry("hello", kPriorityInfo, kFields).has_value());
  // Moved back because the Receiver's destructor unlinks the old path and can remove the directory
  // only when it is empty. The bound socket is not disturbed by either rename, so the queued
  // datagram can still be read.
  ASSERT_EQ(::rename(later.c_str(), receiver.path().c_str()), 0);
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  // The writer's address becomes known only with the datagram, so the first error is checked last.
  // A match also shows that both sends used the same socket.
  EXPECT_EQ(failed.error().message(), "write unixgram " + datagram.sender + "->" + later +
                                          ": sendmsg: no such file or directory");
}

TEST(SendEntry, LargeMessageArrivesWholeThroughADescriptor) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  std::string message;
  // Numbered lines make the content differ from place to place, so a block that is lost, repeated
  // or swapped shows up in the comparison.
  for (int i = 0; message.size() < (std::size_t{3} << 20); ++i)
    message += "line " + std::to_string(i) + "\n";
  message.pop_back();
  const auto filesBefore = testing::largeEntryFiles();
  JournalWriter writer(kRoomyJournal, receiver.path());
  ASSERT_TRUE(writer.sendEntry(message, kPriorityInfo, kFields).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_EQ(datagram.payload, "");
  ASSERT_EQ(datagram.fds.size(), 1u);
  const std::string content = testing::readFile(datagram.fds[0]);
  close(datagram.fds[0]);
  // The expected bytes come from buildEntry() with the same arguments, so this test checks the
  // transport and leaves the format to others.
  auto want = buildEntry(message, kPriorityInfo, kFields);
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(content == want->bytes())
      << "got " << content.size() << " bytes, want " << want->size();
  EXPECT_EQ(testing::largeEntryFiles(), filesBefore);
}

// journald drops an entry that does not fit into one journal file; the writer
// refuses it instead, so that the loss is reported.
TEST(SendEntry, EntryTheJournalWouldDropIsAFailure) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  base::FakeFileSystem files = roomyJournal();
  files.files["/etc/systemd/journald.conf"] =
      "[Journal]\nStorage=volatile\nRuntimeMaxFileSize=1M\n";
  JournalWriter writer(files, receiver.path());

  // The other parts of the entry take 20 bytes: 11 for "PRIORITY=6" and its line feed, 8 for
  // "MESSAGE=" and 1 for the last line feed. Hence 1048576 + 20 = 1048596 in the error text.
  const std::string tooLarge(1 << 20, 'x');
  auto refused = writer.sendEntry(tooLarge, kPriorityInfo, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "journal entry of 1048596 bytes is larger than the 991248 bytes that fit into a "
            "journal file of 1048576 bytes (RuntimeMaxFileSize= for /run/log/journal)");
  EXPECT_EQ(refused.error().type(), kTooLargeErrorType);

  // Just within the limit, it goes; and it is the next datagram to arrive.
  const std::string fits(991248 - 20, 'y');
  // The message has 991228 bytes, and with the 20 others the entry is exactly 991248, so the limit
  // itself is still allowed.
  ASSERT_TRUE(writer.sendEntry(fits, kPriorityInfo, {}).has_value());
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram.received);
  ASSERT_EQ(datagram.fds.size(), 1u);
  EXPECT_EQ(testing::readFile(datagram.fds[0]).size(), 991248u);
  close(datagram.fds[0]);
}

// A settings file this process cannot read may say anything: the writer then
// sends only what the smallest journal file takes, and says why.
TEST(SendEntry, UnreadableSettingsAllowTheSmallestJournalFile) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  base::FakeFileSystem files = roomyJournal();
  files.unreadable["/etc/systemd/journald.conf.d/50-private.conf"] = EACCES;
  JournalWriter writer(files, receiver.path(), 1000);

  // The roomy setup accepts a 3 MiB message in another test, so it is not the file system size
  // that stops this 1 MiB one.
  auto refused = writer.sendEntry(std::string(1 << 20, 'x'), kPriorityInfo, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "journal entry of 1048596 bytes is larger than the 466960 bytes that fit into a "
            "journal file of 524288 bytes, the smallest journald makes (its settings are "
            "unknown: /etc/systemd/journald.conf.d/50-private.conf: permission denied)");
  EXPECT_EQ(refused.error().type(), kTooLargeErrorType);
}

// A journald that caps other users (systemd 260, and 257.13 of Debian 13)
// reads at most 16 MiB from their files: the writer refuses more, and only for
// such a sender.
TEST(SendEntry, EntryTooLargeForAUserOfANewerJournaldIsAFailure) {
  base::FakeFileSystem files = roomyJournal();
  // Journal files of up to 1G keep the file size limit out of the way, which leaves the limit on
  // descriptors as the one that decides.
  files.files["/etc/systemd/journald.conf"] =
      "[Journal]\nStorage=volatile\nRuntimeMaxFileSize=1G\n";
  // The 262 in this content is the version that the expected error text names.
  files.files["/usr/lib/systemd/systemd-journald"] =
      "ELF libsystemd-shared-262.so SYSTEMD_JOURNAL_FD_SIZE_MAX";
  const std::size_t kFieldBytes = 20;  // PRIORITY=6, MESSAGE= and the line feeds
  // One byte over: 16777197 + 20 = 16777217. The message after it is a byte shorter and gives
  // exactly 16777216, which must pass.
  const std::string tooLarge((16 << 20) - kFieldBytes + 1, 'x');
  const std::string fits((16 << 20) - kFieldBytes, 'y');

  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  JournalWriter user(files, receiver.path(), 1000);
  auto refused = user.sendEntry(tooLarge, kPriorityInfo, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "journal entry of 16777217 bytes is larger than the 16777216 bytes journald 262 "
            "reads from a file descriptor of a user other than root");
  EXPECT_EQ(refused.error().type(), kTooLargeErrorType);
  ASSERT_TRUE(user.sendEntry(fits, kPriorityInfo, {}).has_value());
  auto datagram = receiver.receive();
  ASSERT_EQ(datagram.fds.size(), 1u);
  EXPECT_EQ(testing::readFile(datagram.fds[0]).size(), 16u << 20);
  close(datagram.fds[0]);

  // The files and the receiver are the same and only the last argument differs, so the acceptance
  // of the very entry refused above is due to that argument.
  JournalWriter rootWriter(files, receiver.path(), 0);
  ASSERT_TRUE(rootWriter.sendEntry(tooLarge, kPriorityInfo, {}).has_value());
  datagram = receiver.receive();
  ASSERT_EQ(datagram.fds.size(), 1u);
  close(datagram.fds[0]);
}

TEST(SendEntry, BadFieldNameSendsNothing) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  JournalWriter writer(kRoomyJournal, receiver.path());
  auto sent = writer.sendEntry("hello", kPriorityInfo, {{"lower", "x"}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "invalid journal field name: lower");
  ASSERT_TRUE(writer.sendEntry("next", kPriorityInfo, {}).has_value());
  // Datagrams queue in order, so anything sent by the refused call would be read here instead of
  // "next".
  EXPECT_EQ(receiver.receive().payload, "PRIORITY=6\nMESSAGE=next\n");
}

TEST(SendEntry, ConcurrentCallersEachDeliverTheirEntry) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);  // one byte per thread: no shared words
  JournalWriter writer(kRoomyJournal, receiver.path());
  for (int i = 0; i < kThreads; ++i) {
    // The threads send identical entries through one writer, so the order of arrival does not
    // matter to the checks.
    threads.emplace_back(
        [&, i] { ok[i] = writer.sendEntry("same", kPriorityInfo, kFields).has_value(); });
  }
  std::string sender;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // Read before the threads are joined: a sender that waits on a full queue can go on only when
    // datagrams are taken out.
    auto datagram = receiver.receive();
    ASSERT_TRUE(datagram.received);
    EXPECT_EQ(datagram.payload, buildEntry("same", kPriorityInfo, kFields)->bytes());
    if (i == 0) sender = datagram.sender;
    EXPECT_EQ(datagram.sender, sender);  // one socket for the writer
  }
  // The join also makes the results written by the threads visible to the loop below.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i] != 0) << i;
}

// Descriptors run out in a process of its own.
TEST(SendEntryDeathTest, SocketCreationFailureIsFinal) {
  // The threadsafe style starts the test binary anew for the child, so the lowered limit and the
  // failed socket stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is back to normal before the second send, so that failure must come from the
  // remembered first one. The path plays no part, since both errors concern the socket's creation.
  // The child tells its verdict through the exit status: 0 when both texts match, 1 otherwise.
  EXPECT_EXIT(
      {
        rlimit saved = {};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
        JournalWriter writer(kRoomyJournal, "/nonexistent");
        auto first = writer.sendEntry("hello", kPriorityInfo, kFields);
        setrlimit(RLIMIT_NOFILE, &saved);
        auto second = writer.sendEntry("hello", kPriorityInfo, kFields);
        const std::string want = "could not initialize socket to journald";
        const bool ok = !first && first.error().message() == want && !second &&
                        second.error().message() == want;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace journal
