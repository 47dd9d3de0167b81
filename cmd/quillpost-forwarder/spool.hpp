// The forwarder's spool: one file per envelope in a directory of its own (the
// service's state directory), each synced before the sender is told that it
// was taken, and removed only once the service has answered it. The file
// format is described in spool.cpp.
//
//   base::Result<std::unique_ptr<Spool>> spool = Spool::open(dir, limits, clock);
//   base::Result<Spool::Writer> item = (*spool)->begin(dsn, uid, envelopeBytes);
//   item->write(bytes); ...
//   base::Result<void> kept = (*spool)->commit(std::move(*item));  // synced: answer OK
//
// The spool talks to the file system itself (open, fsync, rename, unlink):
// its guarantees are those calls' own, and its tests run on a directory of
// their own.
//
// Threads. The listener begins and commits items, the drain thread reads and
// removes them; every public member is thread-safe, one mutex guarding the
// index, and waitForChange lets the drain sleep until an item arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "base/host.hpp"
#include "base/unique_fd.hpp"

namespace forwarder {

struct SpoolLimits {
  std::uint64_t maxBytes = std::uint64_t{256} << 20;  // envelopes' bytes together
  absl::Duration maxAge = absl::Hours(24 * 7);        // since arrival
};

struct SpoolItem {
  std::uint64_t sequence = 0;  // the order of arrival; the file's name
  std::string dsn;             // the DSN the sender named
  unsigned senderUid = 0;      // SO_PEERCRED's uid
  absl::Time received;
  std::uint64_t envelopeBytes = 0;
};

// What a status command shows of a spool.
struct SpoolSummary {
  std::size_t depth = 0;
  std::uint64_t bytes = 0;
  std::optional<absl::Time> oldest;
};

class Spool {
 public:
  // An item being written: its temporary file. Dropping a Writer that was
  // not committed removes the file.
  class Writer {
   public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    ~Writer();
    // Appends `bytes` of the envelope. Fails with "write PATH: ERROR", or
    // "write PATH: more than the N bytes announced".
    [[nodiscard]] base::Result<void> write(std::string_view bytes);

   private:
    friend class Spool;
    Writer() = default;
    SpoolItem item_;
    std::string path_;
    base::UniqueFd fd_;
    std::uint64_t written_ = 0;
    Spool* spool_ = nullptr;  // to give the reserved room back
  };

  // Opens the spool in `directory`, which must exist (systemd makes the state
  // directory): removes the temporary files a crash left and reads each
  // item's header. A file whose header cannot be read is left where it is
  // and named in damaged(). Fails with "open DIRECTORY: ERROR".
  [[nodiscard]] static base::Result<std::unique_ptr<Spool>> open(std::string directory,
                                                                 SpoolLimits limits,
                                                                 base::Clock clock);

  // The spool in `directory` as it is, for a status command: nothing is
  // changed. Fails as open does.
  [[nodiscard]] static base::Result<std::vector<SpoolItem>> scan(const std::string& directory);

  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Starts an item of `envelopeBytes` for `dsn` from `senderUid`, its room
  // reserved. Fails with "spool full: N bytes held, M more would pass the
  // bound of B" and "open PATH: ERROR".
  [[nodiscard]] base::Result<Writer> begin(const std::string& dsn, unsigned senderUid,
                                           std::uint64_t envelopeBytes);

  // Makes `writer`'s item part of the spool: syncs the file, renames it to
  // its final name and syncs the directory, so that the item survives a
  // crash or a power loss once this returns. Fails with "commit: only N of
  // the M bytes announced" and "fsync PATH: ERROR" / "rename PATH: ERROR" /
  // "fsync DIRECTORY: ERROR"; the item is then not in the spool.
  [[nodiscard]] base::Result<void> commit(Writer writer);

  // commit for several items at once, the directory synced once for all of
  // them (a group commit: the listener commits what arrived in one turn of
  // its loop together). One outcome per writer, in their order; a failure to
  // sync the directory fails them all.
  [[nodiscard]] std::vector<base::Result<void>> commitAll(std::vector<Writer> writers);

  // The items, oldest first.
  std::vector<SpoolItem> items() const;
  SpoolSummary summary() const;

  // The envelope of `item`. Fails with "open PATH: ERROR", "read PATH:
  // ERROR" or "read PATH: damaged".
  [[nodiscard]] base::Result<std::string> readEnvelope(const SpoolItem& item) const;

  // Removes `item`: unlinks its file, and syncs the directory unless
  // `syncDirectory` is false (the caller then calls syncDirectory once for
  // several). Until the directory is synced, a power loss may bring the file
  // back, and the envelope is sent again (with the same event ID, which the
  // service takes once); a crash of the process does not. Fails with
  // "unlink PATH: ERROR" or "fsync DIRECTORY: ERROR".
  [[nodiscard]] base::Result<void> remove(const SpoolItem& item, bool syncDirectory = true);

  // Syncs the spool's directory. Fails with "fsync DIRECTORY: ERROR".
  [[nodiscard]] base::Result<void> syncDirectory();

  // Files found by open whose header could not be read.
  const std::vector<std::string>& damaged() const { return damaged_; }
  const SpoolLimits& limits() const { return limits_; }
  const std::string& directory() const { return directory_; }

  // Waits until an item is committed after the call's `seen` version (the
  // value version() returned), or until `timeout`. Returns the new version.
  std::uint64_t waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout);
  std::uint64_t version() const;
  // Wakes waitForChange at once (the drain's stop).
  void wake();

 private:
  Spool(std::string directory, base::UniqueFd directoryFd, SpoolLimits limits, base::Clock clock);
  std::string pathOf(std::uint64_t sequence, bool temporary) const;
  void release(std::uint64_t bytes);  // gives reserved room back

  const std::string directory_;
  const base::UniqueFd directoryFd_;  // for fsync of the directory
  const SpoolLimits limits_;
  const base::Clock clock_;
  std::vector<std::string> damaged_;  // written by open only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, SpoolItem> items_;  // guarded by mutex_
  std::uint64_t heldBytes_ = 0;               // guarded by mutex_; items' and reservations' bytes
  std::uint64_t nextSequence_ = 1;            // guarded by mutex_
  std::uint64_t version_ = 0;                 // guarded by mutex_; one more per commit
  bool woken_ = false;                        // guarded by mutex_
};

}  // namespace forwarder
