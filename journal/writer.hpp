// The journal writer: submits one entry to the systemd journal over its native
// protocol.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "diag/failure.hpp"

namespace journal {

inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// Sends one entry made of PRIORITY=`priority`, MESSAGE=`message` and `fields`
// to the journal socket at `socketPath` (the command always passes
// kJournalSocketPath; tests pass a socket of their own), from the process's one
// client socket, created on the first call. Retries nothing. Fails with
//   "could not initialize socket to journald" when the client socket could not
//     be created, in this call or an earlier one (nothing is sent);
//   the texts of buildEntry (journal/entry.hpp) for a priority outside 0..7, a
//     field name that breaks the name rule, or a lack of memory;
//   the texts of submitEntry (journal/client.hpp), e.g.
//     "write unixgram @0001a->/run/systemd/journal/socket: sendmsg: ...".
// Safe to call from several threads at once.
[[nodiscard]] diag::Result<void> sendEntry(std::string_view message, int priority,
                                           const std::map<std::string, std::string>& fields,
                                           std::string_view socketPath = kJournalSocketPath);

}  // namespace journal
