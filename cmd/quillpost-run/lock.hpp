// The monitor's lock (--lock): at most one run of a monitor at a time on the
// machine, for one user. The lock is flock(2) on a file named after the
// monitor's slug, held through a descriptor that no job inherits: it goes
// with the runner, however the runner ends (kill -9 included), and a reboot
// empties the directory, which is on a tmpfs. The file itself stays; only
// the lock on it counts.
//
//   the directory: /run/lock/quillpost-run for root, /run/lock/quillpost-run-UID
//                  for another user: the same for a run from cron, from a
//                  service and from a login shell, whose XDG_RUNTIME_DIR
//                  the others lack (made 0755 for root, 0700 for a user, when
//                  missing; refused when it is not a directory of the user's)
//   the file:      SLUG.lock, the slug's characters but letters, digits, "-"
//                  and "_" written %XX
//   its text:      "run_id=ID\npid=PID\nsince=RFC 3339 TIME\n", the holder's,
//                  written when it takes the lock
//
//   base::Result<LockTaken> taken = takeRunLock(lockDirectory(::geteuid()),
//       "nightly-backup", self, LockWhen::kSkip, std::nullopt);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"
#include "cmd/quillpost-run/options.hpp"

namespace runner {

// The type name of the lock's failures.
inline constexpr std::string_view kLockErrorType = "runner::LockError";

// Who holds a lock, as its file says; a field the file lacks is empty.
struct LockHolder {
  std::string runId;
  std::string pid;
  std::string since;
};

// A lock held: released when the object goes (or the process does).
class RunLock {
 public:
  explicit RunLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// The wait ended by a signal, its number.
struct LockInterrupted {
  int signal = 0;
};

// What takeRunLock answers: the lock, or who holds it, or the signal that
// ended the wait.
using LockTaken = std::variant<RunLock, LockHolder, LockInterrupted>;

// The directory of the locks of the user `uid`, as above.
std::string lockDirectory(unsigned uid);

// SLUG.lock for `slug`, as above.
std::string lockFileName(std::string_view slug);

// The text a holder writes into the file, and what reads it back (unknown
// lines are skipped).
std::string holderText(const LockHolder& holder);
LockHolder readHolderText(std::string_view text);

// Takes the lock of `slug` in `directory` (made when missing) for `self`,
// whose record it writes into the file once it holds it. With kSkip it
// answers the holder at once when another run holds the lock; with kWait it
// waits for the lock, at most `wait` when given, then answers the holder.
// While it waits, a SIGTERM, SIGINT, SIGHUP or SIGQUIT (blocked in the
// caller, see ForwardedSignals) ends the wait, and is answered. Fails with
//   "lock directory DIR: <system text>"               not made, or not read
//   "lock directory DIR: not a directory of the user's own"
//   "lock file PATH: <system text>"                   not opened or not locked
[[nodiscard]] base::Result<LockTaken> takeRunLock(const std::string& directory,
                                                  std::string_view slug, const LockHolder& self,
                                                  LockWhen when,
                                                  std::optional<std::chrono::milliseconds> wait);

}  // namespace runner
