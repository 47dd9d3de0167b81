// The journal writer: submits one entry to the systemd journal over its native
// protocol, from a client socket of its own.
//
//   journal::JournalWriter writer;
//   base::Result<void> sent = writer.sendEntry(text, journal::kPriorityInfo, fields);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "journal/socket.hpp"

namespace journal {

inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// syslog's informational severity, on the scale 0 (emergency) to 7 (debug):
// the priority of every entry quillpost writes.
inline constexpr int kPriorityInfo = 6;

class JournalWriter {
 public:
  // A writer for the journal socket at `socketPath` (tests pass a socket of
  // their own). Its client socket is created on the first sendEntry and kept
  // until the writer is destroyed.
  explicit JournalWriter(std::string socketPath = std::string(kJournalSocketPath));
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Sends one entry made of PRIORITY=`priority`, MESSAGE=`message` and `fields`.
  // Retries nothing. Fails with
  //   "could not initialize socket to journald" when the client socket could
  //     not be created, in this call or an earlier one (nothing is sent);
  //   the texts of buildEntry (journal/entry.hpp) for a priority outside 0..7,
  //     a field name that breaks the name rule, or a lack of memory;
  //   the texts of submitEntry (journal/socket.hpp), e.g.
  //     "write unixgram @0001a->/run/systemd/journal/socket: sendmsg: ...".
  // Safe to call from several threads at once.
  [[nodiscard]] base::Result<void> sendEntry(std::string_view message, int priority,
                                             const std::map<std::string, std::string>& fields);

 private:
  const std::string socketPath_;
  ClientSocket socket_;
};

}  // namespace journal
