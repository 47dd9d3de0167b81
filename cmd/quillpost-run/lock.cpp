/*
 * Serializes runs by an exclusive flock on one file per slug in a directory owned by the calling
 * user. takeRunLock makes or checks the directory, opens the file, then tries the lock without
 * blocking. When another process has it, the call either answers the record read from the file or
 * pauses on a signal wait and tries again until the deadline. The record is written only after the
 * lock is won, and the descriptor then moves into the RunLock, which keeps the lock.
 */
#include "cmd/quillpost-run/lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace runner {
namespace {

constexpr std::string_view kLockRoot = "/run/lock/quillpost-run";
// How often a waiting run tries the lock again.
constexpr auto kRetryEvery = std::chrono::milliseconds(100);
// The most of a lock file's text read back.
constexpr std::size_t kHolderTextLimit = 4096;

base::Failure lockFailure(std::string text) {
  return base::Failure(std::move(text), kLockErrorType);
}

// The directory, made when missing; refused unless it is a directory of the
// calling user's own (another user could have made it to hold our locks).
base::Result<std::monostate> ensureDirectory(const std::string& directory) {
  const bool root = ::geteuid() == 0;
  // Makes only the last component, so a missing parent fails with ENOENT; the umask can narrow the
  // mode further.
  if (::mkdir(directory.c_str(), root ? 0755 : 0700) == 0) return std::monostate();
  // Kept before the message is built, since the calls that build it may change errno.
  const int error = errno;
  if (error != EEXIST) {
    return std::unexpected(
        lockFailure("lock directory " + directory + ": " + base::systemText(error)));
  }
  // lstat looks at a symbolic link itself, so a link fails the S_ISDIR test below even when it
  // points to a directory of the user's.
  struct stat status;
  if (::lstat(directory.c_str(), &status) != 0) {
    const int statError = errno;
    return std::unexpected(
        lockFailure("lock directory " + directory + ": " + base::systemText(statError)));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::unexpected(
        lockFailure("lock directory " + directory + ": not a directory of the user's own"));
  }
  return std::monostate();
}

LockHolder holderOf(int fd) {
  std::string text(kHolderTextLimit, '\0');
  // Reads at offset 0 whatever the file position. An empty file or a failed read leaves the text
  // empty, and so each field of the holder.
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return readHolderText(text);
}

// Waits for one of the signals that end the wait, at most `timeout`: its
// number, or 0 when none came.
int awaitEndingSignal(std::chrono::milliseconds timeout) {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The part below a second becomes nanoseconds: 100 ms gives 0 s and 100,000,000 ns, and tv_nsec
  // stays under a full second.
  const timespec wait{.tv_sec = static_cast<time_t>(seconds.count()),
                      .tv_nsec = static_cast<long>((timeout - seconds).count() * 1'000'000)};
  siginfo_t info;
  // Takes the signal off the pending set, which works only while the caller keeps it blocked. A
  // timeout and an interrupted wait both return -1, hence 0, and the caller simply tries the lock
  // again.
  const int signal = ::sigtimedwait(&ending, &info, &wait);
  return signal > 0 ? signal : 0;
}

}  // namespace

std::string lockDirectory(unsigned uid) {
  if (uid == 0) return std::string(kLockRoot);
  return std::string(kLockRoot) + "-" + std::to_string(uid);
}

// Escaping "/" and "." keeps the file inside the directory, and escaping "%" itself keeps two
// slugs from sharing a name: "a/b" gives "a%2Fb.lock", "a%2Fb" gives "a%252Fb.lock".
std::string lockFileName(std::string_view slug) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : slug) {
    if (base::isAsciiAlnum(c) || c == '-' || c == '_') {
      name += c;
      continue;
    }
    // A plain char may be negative from 0x80 up, and would then index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    name += '%';
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name + ".lock";
}

std::string holderText(const LockHolder& holder) {
  return "run_id=" + holder.runId + "\npid=" + holder.pid + "\nsince=" + holder.since + "\n";
}

LockHolder readHolderText(std::string_view text) {
  LockHolder holder;
  for (const std::string_view line : base::split(text, '\n')) {
    // The first "=" splits the line, so a value may hold more of them; of repeated keys the last
    // one counts.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "run_id") holder.runId = value;
    if (key == "pid") holder.pid = value;
    if (key == "since") holder.since = value;
  }
  return holder;
}

base::Result<LockTaken> takeRunLock(const std::string& directory, std::string_view slug,
                                    const LockHolder& self, LockWhen when,
                                    std::optional<std::chrono::milliseconds> wait) {
  if (base::Result<std::monostate> made = ensureDirectory(directory); !made) {
    return std::unexpected(made.error());
  }
  const std::string path = directory + "/" + lockFileName(slug);
  // Close-on-exec: a job that inherited the descriptor would hold the lock
  // past the runner's end.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                           ::geteuid() == 0 ? 0644 : 0600));
  if (!fd) {
    const int error = errno;
    return std::unexpected(lockFailure("lock file " + path + ": " + base::systemText(error)));
  }
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      wait ? std::optional(Clock::now() + *wait) : std::nullopt;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      return std::unexpected(lockFailure("lock file " + path + ": " + base::systemText(error)));
    }
    if (when != LockWhen::kWait) return LockTaken(holderOf(fd.get()));
    std::chrono::milliseconds pause = kRetryEvery;
    if (deadline) {
      // Rounded up, so that a remainder under 1 ms still gives a pause and not an early end. A
      // wait of 250 ms pauses about 100, 100 and 50 ms, with a last try at the lock before the
      // holder is answered.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return LockTaken(holderOf(fd.get()));
      pause = std::min(pause, left);
    }
    if (const int signal = awaitEndingSignal(pause)) return LockTaken(LockInterrupted{signal});
  }
  // The holder's record for whoever finds the lock taken; a run that fails
  // to write it still holds the lock.
  const std::string text = holderText(self);
  // Emptied first, so that a shorter record leaves no tail of the previous one.
  [[maybe_unused]] const bool recorded =
      ::ftruncate(fd.get(), 0) == 0 &&
      ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  return LockTaken(RunLock(std::move(fd)));
}

}  // namespace runner
