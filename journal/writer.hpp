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
// kJournalSocketPath; tests pass a socket of their own). Fails with the texts
// users see, e.g. "could not initialize socket to journald" or
// "write unixgram @0001a->/run/systemd/journal/socket: sendmsg: ...".
[[nodiscard]] diag::Result<void> sendEntry(std::string_view message, int priority,
                                           const std::map<std::string, std::string>& fields,
                                           std::string_view socketPath = kJournalSocketPath);

}  // namespace journal
