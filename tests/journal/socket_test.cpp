/*
 * Runs ClientSocket and submitEntry() against real Unix sockets, with a Receiver at the far end.
 * The ClientSocket tests check that one object keeps to one outcome, be it a socket or a failure,
 * even when threads race for it. The SubmitEntry fixture prepares a receiver and an endpoint, and
 * its tests compare what arrives, or the error text, with what was sent. Leak checks take the
 * descriptor count and the /dev/shm names before the call and again afterwards, so whatever the
 * test itself received must be closed in between.
 */
#include "journal/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver.hpp"

namespace journal {
namespace {

using testing::Receiver;

// The error text expected from a refused send. For "@0001a", "/tmp/x" and "connection refused" it
// is "write unixgram @0001a->/tmp/x: sendmsg: connection refused".
std::string sendText(std::string_view local, std::string_view path, std::string_view system) {
  return "write unixgram " + std::string(local) + "->" + std::string(path) +
         ": sendmsg: " + std::string(system);
}

// Bytes that no datagram on a default socket can carry, with line feeds and
// NULs so that a copy that stops early or transforms shows.
std::string largeEntry(std::size_t size) {
  std::string entry(size, '\0');
  // The literal holds five bytes before its own terminator (a, b, line feed, NUL, c), so i % 5
  // stays within them.
  for (std::size_t i = 0; i < size; ++i) entry[i] = static_cast<char>("ab\n\0c"[i % 5]);
  return entry;
}

// The largest datagram a socket with the default send buffer takes: the
// kernel keeps 32 bytes of the buffer for itself.
std::size_t largestDatagram() {
  std::ifstream in("/proc/sys/net/core/wmem_default");
  std::size_t buffer = 0;
  in >> buffer;
  // An unreadable setting leaves buffer at 0, and the guard keeps the unsigned subtraction from
  // wrapping. A setting of 212992 gives 212960.
  return buffer > 32 ? buffer - 32 : 0;
}

std::string descriptorTarget(int fd) {
  char target[256] = {};
  // readlink() does not terminate its result, so the returned length decides where the string
  // ends.
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// "@" and five lower-case hexadecimal digits, as the kernel picks them.
bool isAutomaticAbstractAddress(std::string_view local) {
  // The size is tested first, so an empty view is never indexed. "@0001a" passes, while "@0001"
  // and "@0001A" do not.
  if (local.size() != 6 || local[0] != '@') return false;
  for (char c : local.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The expected texts and the name taken beforehand in LargeEntryPathFailuresLeaveNoFile contain
// this number, so they have to change together.
std::uint32_t fixedNumber() { return 2830041919u; }

// A number no other test process draws at the same time: runs of this test
// binary may share the machine's /dev/shm.
std::uint32_t processNumber() { return 3000000000u + static_cast<std::uint32_t>(getpid()); }

TEST(ClientSocket, BindsAnAutomaticAbstractAddress) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  ClientSocket socket;
  auto client = socket.get();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_TRUE(isAutomaticAbstractAddress(client->local)) << client->local;

  int type = 0;
  socklen_t typeSize = sizeof(type);
  ASSERT_EQ(getsockopt(client->fd, SOL_SOCKET, SO_TYPE, &type, &typeSize), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_EQ(fcntl(client->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto again = socket.get();
  ASSERT_TRUE(again.has_value());
  // The same descriptor number shows that the second get() reuses the first socket.
  EXPECT_EQ(again->fd, client->fd);

  // The address read back is the one the journal sees.
  ASSERT_TRUE(submitEntry(*client, receiver.path(), "MESSAGE=x\n").has_value());
  EXPECT_EQ(receiver.receive().sender, client->local);
}

TEST(ClientSocket, ConcurrentFirstUseCreatesOneSocket) {
  ClientSocket socket;
  // Counted after the ClientSocket is built but before get() runs. The final count of before + 1
  // then covers the creation itself and would expose extra sockets left open by losing threads.
  const int before = testing::openDescriptorCount();
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  // A thread whose get() fails leaves its -2 in place, which the check for at least 0 then
  // reports.
  std::vector<int> fds(kThreads, -2);
  std::vector<std::string> locals(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads wait for go so that their first calls overlap as far as possible. Each one
    // writes only the elements at its own index, taken by value because the loop goes on changing
    // i.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto client = socket.get();
      if (!client) return;
      fds[i] = client->fd;
      locals[i] = std::string(client->local);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(fds[i], 0);
    EXPECT_EQ(fds[i], fds[0]);
    EXPECT_EQ(locals[i], locals[0]);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before + 1);
}

TEST(ClientSocket, CreationFailureIsRemembered) {
  ClientSocket socket;
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // A soft limit of 0 makes new descriptors fail while open ones keep working. The hard limit is
  // untouched, so the old soft limit can be restored without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto first = socket.get();
  // Restored before the results are checked: a failed ASSERT leaves the test at once, and later
  // tests in this process would find no descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "could not initialize socket to journald");
  // Descriptors are available again, but the attempt is not repeated.
  auto second = socket.get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "could not initialize socket to journald");
}

// A journal of the test's own and a fresh client socket.
class SubmitEntry : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use client_ without
  // checking it again.
  void SetUp() override {
    ASSERT_TRUE(receiver_.ok());
    auto client = socket_.get();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
  }

  Receiver receiver_;
  ClientSocket socket_;
  ClientSocket::Endpoint client_ = {};
};

TEST_F(SubmitEntry, SendsASmallEntryAsOneDatagram) {
  const std::string entry = "PRIORITY=6\nMESSAGE=hello\n";
  ASSERT_TRUE(submitEntry(client_, receiver_.path(), entry).has_value());
  auto datagram = receiver_.receive();
  ASSERT_TRUE(datagram.received);
  EXPECT_EQ(datagram.payload, entry);
  EXPECT_TRUE(datagram.fds.empty());
}

// Sends to four kinds of bad address through one endpoint. The good send after each refusal shows
// that the error did not spoil the socket for later entries.
TEST_F(SubmitEntry, RefusedDatagramGivesTheSendTextAndKeepsTheSocket) {
  char dir[] = "/tmp/quillpost-refusal-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string regularFile = base + "/file";
  close(open(regularFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::string streamPath = base + "/stream";
  // Stays open during the loop, because a socket file whose socket is closed would give
  // "connection refused" and not the wrong-type error.
  const int stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, streamPath.c_str(), streamPath.size() + 1);
  ASSERT_EQ(bind(stream, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(stream, 1), 0);

  // The last path has 29 + 1 + 200 = 230 characters, more than the 108 bytes of sun_path, so no
  // address can hold it.
  const struct {
    const char* name;
    std::string path;
    const char* system;
  } kCases[] = {
      {"no socket at the path", base + "/absent", "no such file or directory"},
      {"a regular file at the path", regularFile, "connection refused"},
      {"a stream socket at the path", streamPath, "protocol wrong type for socket"},
      {"a path too long for an address", base + "/" + std::string(200, 'p'), "invalid argument"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sent = submitEntry(client_, c.path, "MESSAGE=x\n");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), sendText(client_.local, c.path, c.system));
    ASSERT_TRUE(submitEntry(client_, receiver_.path(), "MESSAGE=after\n").has_value());
    EXPECT_EQ(receiver_.receive().payload, "MESSAGE=after\n");
  }

  close(stream);
  unlink(streamPath.c_str());
  unlink(regularFile.c_str());
  rmdir(dir);
}

TEST_F(SubmitEntry, EntryTooLargeForADatagramTravelsInAnUnlinkedFile) {
  // Read from the running system because the boundary depends on it. With a buffer of 212992
  // bytes, 212960 bytes must still travel in the datagram and 212961 must go into a file.
  const std::size_t largest = largestDatagram();
  ASSERT_GT(largest, 0u);

  const struct {
    const char* name;
    std::size_t size;
    bool inFile;
  } kCases[] = {
      {"the largest datagram", largest, false},
      {"one byte more", largest + 1, true},
      {"32 MiB", std::size_t{32} << 20, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto filesBefore = testing::largeEntryFiles();
    const int fdsBefore = testing::openDescriptorCount();
    const std::string entry = largeEntry(c.size);
    ASSERT_TRUE(submitEntry(client_, receiver_.path(), entry).has_value());
    auto datagram = receiver_.receive();
    ASSERT_TRUE(datagram.received);
    if (!c.inFile) {
      EXPECT_EQ(datagram.payload, entry);
      EXPECT_TRUE(datagram.fds.empty());
      continue;
    }
    // In the file case the datagram carries no bytes, just the one descriptor.
    EXPECT_EQ(datagram.payload, "");
    ASSERT_EQ(datagram.fds.size(), 1u);
    const int fd = datagram.fds[0];
    struct stat st = {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No links left means that the name was already removed, and the file lives on only through
    // open descriptors.
    EXPECT_EQ(st.st_nlink, 0u);
    // A plain comparison keeps up to 32 MiB of binary data out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(testing::readFile(fd) == entry) << "the file does not hold the entry";
    // The received descriptor counts as open in this process too, so it has to be closed before
    // the count is compared.
    close(fd);
    // The writer's own descriptor is gone too, and so is the file's name.
    EXPECT_EQ(testing::openDescriptorCount(), fdsBefore);
    EXPECT_EQ(testing::largeEntryFiles(), filesBefore);
  }
}

// Passes the number source in, which makes the file name predictable. Linux adds " (deleted)" to
// the link target of an open file that has lost its name.
TEST_F(SubmitEntry, LargeEntryFileIsNamedAfterTheDrawnNumber) {
  ASSERT_TRUE(
      submitEntry(client_, receiver_.path(), largeEntry(1 << 20), processNumber).has_value());
  auto datagram = receiver_.receive();
  ASSERT_EQ(datagram.fds.size(), 1u);
  EXPECT_EQ(descriptorTarget(datagram.fds[0]),
            "/dev/shm/journal.XXXXX" + std::to_string(processNumber()) + " (deleted)");
  close(datagram.fds[0]);
}

TEST_F(SubmitEntry, RefusedDescriptorDatagramLeavesNothingBehind) {
  // The process id keeps parallel runs on separate paths. Nothing is created here, so the send has
  // no receiver.
  const std::string absent = "/tmp/quillpost-absent-journal-" + std::to_string(getpid());
  const auto filesBefore = testing::largeEntryFiles();
  const int fdsBefore = testing::openDescriptorCount();
  auto sent = submitEntry(client_, absent, largeEntry(1 << 20));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), sendText(client_.local, absent, "no such file or directory"));
  EXPECT_EQ(testing::openDescriptorCount(), fdsBefore);
  EXPECT_EQ(testing::largeEntryFiles(), filesBefore);
}

std::atomic<int> gSignals{0};
void countSignal(int) { ++gSignals; }

// A journal that reads slowly makes the send block; signals that interrupt it
// must not lose the entry.
TEST_F(SubmitEntry, WaitsForABusyJournalThroughSignals) {
  struct sigaction action = {};
  action.sa_handler = countSignal;  // no SA_RESTART: the send sees EINTR
  struct sigaction saved = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  // More datagrams than the receiving queue holds (net.unix.max_dgram_qlen).
  constexpr int kEntries = 40;
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  // Sends from a second thread, since this one has to stay free to raise signals and read. The
  // counter rises after failures too, so it tells how many calls returned and not how many
  // succeeded.
  std::thread sender([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (!submitEntry(client_, receiver_.path(), "MESSAGE=" + std::to_string(i) + "\n")) {
        failed = true;
      }
      ++sent;
    }
  });
  // Gives the sender time to fill the queue. A count below kEntries then shows that it is stuck in
  // a send, which is where the signals have to hit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(sent.load(), kEntries);
  gSignals = 0;
  // The pauses let one signal be handled before the next is raised. Pending signals of the same
  // number merge into one, which would leave gSignals below 3.
  for (int i = 0; i < 3; ++i) {
    pthread_kill(sender.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Reading makes room in the queue and so releases the sender. Numbers 0 to 39 in order show that
  // no entry was lost, repeated or overtaken.
  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    auto datagram = receiver_.receive();
    ASSERT_TRUE(datagram.received);
    EXPECT_EQ(datagram.payload, "MESSAGE=" + std::to_string(i) + "\n");
  }
  // Joined before failed is read, so that its value is final.
  sender.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(gSignals.load(), 3);
}

// journald stopped with its queue full: a send gives up once its bound has
// passed, rather than holding the program (the job runner's exit) for ever.
TEST_F(SubmitEntry, GivesUpOnAJournalThatTakesNothing) {
  constexpr auto kBound = std::chrono::milliseconds(300);
  base::Result<void> sent;
  int taken = 0;
  const auto start = std::chrono::steady_clock::now();
  // Fill the receiving queue (net.unix.max_dgram_qlen), then one more.
  for (; taken < 10000; ++taken) {
    // The bound applies to this one call. Sends that find room return quickly, and the first to
    // meet a full queue waits out its own 300 ms. The limit of 10000 ends the loop should no send
    // ever fail.
    sent = submitEntry(client_, receiver_.path(), "MESSAGE=x\n", base::randomNumber, kBound);
    if (!sent) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  // At least one accepted entry shows that the address was good and that the failure came later.
  EXPECT_GT(taken, 0);
  EXPECT_EQ(sent.error().message(), "write unixgram " + std::string(client_.local) + "->" +
                                        receiver_.path() + ": sendmsg: connection timed out");
  // The clock started before the filling sends, so elapsed contains the whole wait of the last
  // call.
  EXPECT_GE(elapsed, kBound);
  // One try waits at most kSendSlice in the kernel.
  EXPECT_LT(elapsed, kBound + kSendSlice + std::chrono::seconds(1));
}

std::atomic<int> gDraws{0};
std::uint32_t countedFixedNumber() {
  ++gDraws;
  return fixedNumber();
}

// /dev/shm trouble, each in a private mount namespace of a child process so
// that the machine's /dev/shm stays untouched and other tests there unseen.
TEST_F(SubmitEntry, LargeEntryPathFailuresLeaveNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // How the rows provoke their errors: 64k cannot hold the 1 MiB entry, an empty tmpfs over /dev
  // hides the shm directory, and a taken name meets a number source that keeps returning the same
  // number, so each new try collides again.
  const struct {
    const char* name;
    const char* device;  // where the tmpfs goes
    unsigned long flags;
    const char* options;
    bool nameTaken;  // journal.XXXXX2830041919 exists beforehand
    std::string want;
  } kCases[] = {
      {"/dev/shm read-only", "/dev/shm", MS_RDONLY, "", false,
       "open /dev/shm/journal.XXXXX2830041919: read-only file system"},
      {"/dev/shm full", "/dev/shm", 0, "size=64k", false,
       "write /dev/shm/journal.XXXXX2830041919: no space left on device"},
      {"/dev/shm missing", "/dev", 0, "", false,
       "open /dev/shm/journal.XXXXX2830041919: no such file or directory"},
      {"every name taken", "/dev/shm", 0, "", true,
       "createtemp /dev/shm/journal.XXXXX*: file already exists (10000 names tried)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() on every path. A normal return would run the fixture's
    // destructors in the child and delete the receiver's socket and directory, which the parent
    // still uses.
    if (child == 0) {
      auto report = [&](const std::string& text, int status) {
        if (write(out[1], text.data(), text.size()) < 0) _exit(4);
        _exit(status);
      };
      // The order matters: first a namespace of its own, then private propagation, and only then
      // the tmpfs. Without the second step the new mount could spread to the parent's namespace.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", c.device, "tmpfs", c.flags, c.options) != 0) {
        report("", 3);
      }
      const std::string taken = "/dev/shm/journal.XXXXX" + std::to_string(fixedNumber());
      if (c.nameTaken) close(open(taken.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
      gDraws = 0;
      auto sent = submitEntry(client_, receiver_.path(), largeEntry(1 << 20), countedFixedNumber);
      std::string text = sent ? "sent" : sent.error().message();
      // Adds the number of draws to the text, which lets the parent check the 10000 tries. The
      // test's own file is removed before the search for leftovers, or it would be reported as
      // one.
      if (c.nameTaken) {
        text += " (" + std::to_string(gDraws.load()) + " names tried)";
        unlink(taken.c_str());
      }
      if (!testing::largeEntryFiles().empty()) text += " (file left)";
      report(text, 0);
    }
    // The parent's copy of the write end has to be closed, or read() would never see the end of
    // the pipe.
    close(out[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    // Reads to the end before waiting for the child, so the child cannot hang on a full pipe that
    // nobody empties.
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 3 means that the mounts could not be set up, so the test is skipped rather than
    // failed. Status 4 is a failed write to the pipe and fails the check below.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace journal
