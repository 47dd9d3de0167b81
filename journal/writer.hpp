// The journal writer: submits one entry to the systemd journal over its native
// protocol, from a client socket of its own.
//
//   journal::JournalWriter writer(files);
//   base::Result<void> sent = writer.sendEntry(text, journal::kPriorityInfo, fields);
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/file_system.hpp"
#include "journal/limits.hpp"
#include "journal/socket.hpp"

namespace journal {

inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// The type name of the failure for an entry too large for the journal.
inline constexpr std::string_view kTooLargeErrorType = "journal::EntryTooLarge";

// syslog's informational severity, on the scale 0 (emergency) to 7 (debug):
// the priority of every entry quillpost writes.
inline constexpr int kPriorityInfo = 6;

class JournalWriter {
 public:
  // A writer for the journal socket at `socketPath`, whose storage limit comes
  // from journald's settings and binary read through `files`, for a sender of
  // real user id `senderUid` (tests pass a socket, a file system and a user of
  // their own); `files` must outlive the writer. Its client socket is created
  // on the first sendEntry and kept until the writer is destroyed.
  explicit JournalWriter(const base::FileSystem& files,
                         std::string socketPath = std::string(kJournalSocketPath),
                         unsigned senderUid = ::getuid());
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Sends one entry made of PRIORITY=`priority`, MESSAGE=`message` and `fields`.
  // Retries nothing. Fails with
  //   "could not initialize socket to journald" when the client socket could
  //     not be created, in this call or an earlier one (nothing is sent);
  //   the texts of buildEntry (journal/entry.hpp) for a priority outside 0..7,
  //     a field name that breaks the name rule, or a lack of memory;
  //   "journal entry of N bytes is larger than the M bytes that fit into a
  //     journal file of F bytes (RuntimeMaxFileSize= for /run/log/journal)",
  //     "...journal file of 524288 bytes, the smallest journald makes (its
  //     settings are unknown: PATH: permission denied)",
  //     "...than the M bytes journald reads from a file descriptor", or
  //     "...than the 16777216 bytes journald 262 reads from a file descriptor
  //     of a user other than root" (or "...journald reads ... other than root
  //     (its version is unknown)"), "...than the M bytes that fit beside a
  //     journal file's hash table into the file system of S bytes that holds
  //     /run/log/journal, of which journald keeps K bytes free
  //     (RuntimeKeepFree=)", or "journald can make no journal file: the hash
  //     table of a file of F bytes (RuntimeMaxFileSize=) does not fit into
  //     the file system of ...", when the journal would drop the entry
  //     (journal/limits.hpp; nothing is sent; an entry that fits into the
  //     smallest journal file is sent without these checks);
  //   the texts of submitEntry (journal/socket.hpp), e.g.
  //     "write unixgram @0001a->/run/systemd/journal/socket: sendmsg: ...".
  // Safe to call from several threads at once.
  [[nodiscard]] base::Result<void> sendEntry(std::string_view message, int priority,
                                             const std::map<std::string, std::string>& fields);

 private:
  // The installed journald and its storage limit, read the first time an
  // entry is larger than what any journal file takes.
  void readLimits();
  // The failure for an entry of `entryBytes` that journald would drop, if so.
  std::optional<base::Failure> tooLarge(std::size_t entryBytes);

  const base::FileSystem& files_;
  const std::string socketPath_;
  const unsigned senderUid_;
  std::once_flag limitOnce_;
  // Written once, inside limitOnce_.
  Journald journald_;
  std::optional<StorageLimit> limit_;
  ClientSocket socket_;
};

}  // namespace journal
