// The forwarder's spool: an append-only log of segment files in a directory
// of its own (the service's state directory). Each envelope is a record of
// the log, synced before the sender is told that it was taken (one
// fdatasync for all the envelopes of one turn of the listener's loop), and
// acknowledged once the service has answered it; a segment whose envelopes
// are all acknowledged is deleted. The files' format, and how a spool of the
// earlier one-file-per-envelope format is taken over, are described in
// spool.cpp.
//
//   base::Result<std::unique_ptr<Spool>> spool = Spool::open(dir, limits, clock);
//   base::Result<Spool::Writer> item = (*spool)->begin(dsn, uid, envelopeBytes);
//   item->write(bytes); ...
//   base::Result<void> kept = (*spool)->commit(std::move(*item));  // synced: answer OK
//
// The spool talks to the file system itself (pwrite, fdatasync, unlink):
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "base/host.hpp"
#include "base/unique_fd.hpp"

namespace forwarder {

// maxBytes bounds the envelopes held. The files hold more: a segment stays
// whole while any of its envelopes waits, so that an envelope held back (a
// DSN unreachable or rate limited) keeps up to segmentBytes of others' on
// disk until it is sent or passes maxAge.
struct SpoolLimits {
  std::uint64_t maxBytes = std::uint64_t{256} << 20;    // envelopes' bytes together
  absl::Duration maxAge = absl::Hours(24 * 7);          // since arrival
  std::uint64_t segmentBytes = std::uint64_t{8} << 20;  // a segment takes records up to this size
};

struct SpoolItem {
  std::uint64_t sequence = 0;  // the order of arrival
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
  // An item being written: the record reserved for it in the log, of the
  // size announced. Dropping a Writer that was not committed marks the
  // record void.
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
    std::uint64_t segment_ = 0;
    std::string path_;                    // the segment's, for failures
    std::shared_ptr<base::UniqueFd> fd_;  // the segment's
    std::uint64_t offset_ = 0;            // the record's, in the segment
    std::uint64_t payloadOffset_ = 0;     // where the envelope's bytes go
    std::uint64_t payloadBytes_ = 0;      // the item's header and the envelope
    std::uint32_t crc_ = 0;               // of the payload written so far
    std::uint64_t written_ = 0;
    bool failed_ = false;     // a write failed (a full file system, say)
    Spool* spool_ = nullptr;  // to give the reserved room back
  };

  // Opens the spool in `directory`, which must exist (systemd makes the state
  // directory): replays its segments and their acknowledgements, deletes the
  // segments left with nothing to send, and takes over the files of the
  // one-file-per-envelope format (written into the log, synced, then
  // removed). A torn record at the end of a segment (a crash while it was
  // written, never answered) is passed over; a damaged record before
  // others, and an old file whose header cannot be read, are named in
  // damaged(). New records go to a new segment. Fails with "open DIRECTORY:
  // ERROR", "open PATH: ERROR", "read PATH: ERROR", or a failure of the
  // take-over's writing ("write PATH: ERROR", "fdatasync PATH: ERROR").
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
  // reserved and its record placed at the end of the log (a new segment is
  // begun past the limits' segmentBytes). Fails with "spool full: N bytes held, M more
  // would pass the bound of B", "open PATH: ERROR", "fsync DIRECTORY: ERROR"
  // and "write PATH: ERROR".
  [[nodiscard]] base::Result<Writer> begin(const std::string& dsn, unsigned senderUid,
                                           std::uint64_t envelopeBytes);

  // Makes `writer`'s item part of the spool: completes its record (its
  // checksum) and syncs the segment (fdatasync), so that the item survives a
  // crash or a power loss once this returns. Fails with "commit: only N of
  // the M bytes announced", "write PATH: ERROR" or "fdatasync PATH: ERROR";
  // the item is then not in the spool.
  [[nodiscard]] base::Result<void> commit(Writer writer);

  // commit for several items at once, their segment synced once for all of
  // them (a group commit: the listener commits what arrived in one turn of
  // its loop together). One outcome per writer, in their order; a failure to
  // sync a segment fails the items in it.
  [[nodiscard]] std::vector<base::Result<void>> commitAll(std::vector<Writer> writers);

  // The items, oldest first.
  std::vector<SpoolItem> items() const;
  SpoolSummary summary() const;

  // The envelope of `item`, its record's checksum checked. Fails with "read
  // DIRECTORY: no item N", "read PATH: ERROR" or "read PATH: damaged".
  [[nodiscard]] base::Result<std::string> readEnvelope(const SpoolItem& item) const;

  // Removes `item`: appends its acknowledgement to its segment's
  // acknowledgements (a write, which a crash of the process does not undo),
  // and calls syncRemovals unless `sync` is false (the caller then calls
  // syncRemovals once for several). Until then, a power loss may bring the
  // item back, and the envelope is sent again (with the same event ID, which
  // the service takes once). Fails with "open PATH: ERROR", "write PATH:
  // ERROR" (the item is then kept) or as syncRemovals does.
  [[nodiscard]] base::Result<void> remove(const SpoolItem& item, bool sync = true);

  // Syncs the acknowledgements written since the last call, and deletes the
  // segments, other than the one being written, that hold nothing left to
  // send. Fails with "fdatasync PATH: ERROR" (the next call tries again).
  [[nodiscard]] base::Result<void> syncRemovals();

  // What open found damaged: "PATH: N bytes at byte M" for a record of the
  // log, the path of an old-format file whose header could not be read.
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
  // A segment of the log and its acknowledgements.
  struct Segment {
    std::shared_ptr<base::UniqueFd> log;   // shared with the writers and readers at work
    std::shared_ptr<base::UniqueFd> acks;  // opened at the first acknowledgement
    std::uint64_t end = 0;                 // where the next record goes (the segment being written)
    std::size_t live = 0;                  // items not acknowledged
    std::size_t writing = 0;               // writers not yet committed or dropped
    bool acksUnsynced = false;
    // A write to the segment or its acknowledgements failed: it goes once
    // its items have, even the one being written, so that a full file
    // system gets its room back.
    bool storageFailed = false;
    bool acksLost = false;  // an acknowledgement could not be written
  };
  // An item and where its record is.
  struct Located {
    SpoolItem item;
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;        // the record's
    std::uint64_t payloadBytes = 0;  // the item's header and the envelope
  };

  Spool(std::string directory, base::UniqueFd directoryFd, SpoolLimits limits, base::Clock clock);
  std::string pathOf(std::uint64_t segment, std::string_view suffix) const;
  // A writer that was not committed: its record is void, its room free.
  void abandon(const Writer& writer);
  // A new segment to write, its name synced in the directory; guarded by mutex_.
  base::Result<void> beginSegment();
  // Writes the old-format items `files` into the log (open's take-over).
  base::Result<void> takeOver(const std::vector<std::pair<std::string, SpoolItem>>& files);

  const std::string directory_;
  const base::UniqueFd directoryFd_;  // for fsync of the directory
  const SpoolLimits limits_;
  const base::Clock clock_;
  std::vector<std::string> damaged_;  // written by open only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Located> items_;     // guarded by mutex_; by sequence
  std::map<std::uint64_t, Segment> segments_;  // guarded by mutex_; by number
  std::uint64_t writingSegment_ = 0;           // guarded by mutex_; 0 before the first
  std::uint64_t nextSegment_ = 1;              // guarded by mutex_
  std::uint64_t heldBytes_ = 0;                // guarded by mutex_; items' and reservations' bytes
  std::uint64_t nextSequence_ = 1;             // guarded by mutex_
  std::uint64_t version_ = 0;                  // guarded by mutex_; one more per commit
  bool woken_ = false;                         // guarded by mutex_
};

}  // namespace forwarder
