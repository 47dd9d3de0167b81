// The forwarder's side of the hand-over (transport/handover.hpp): one thread,
// one poll loop over the listening socket and the open connections. Each
// connection brings one frame; its envelope is written to the spool as it
// arrives, never held whole in memory, and answered OK only once committed.
//
// Bounds, so that no client can stall the others or grow the forwarder: at
// most kMaxConnections connections at once (beyond them the listening socket
// is not read, and new senders, whose connect does not wait, send directly),
// kFrameTimeout from a connection's acceptance to its whole frame, a frame
// within transport's kMaxHandover bounds, 64 KiB of reading buffer shared by
// all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/failure.hpp"
#include "base/host.hpp"
#include "base/unique_fd.hpp"
#include "cmd/quillpost-forwarder/spool.hpp"

namespace forwarder {

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::milliseconds kFrameTimeout{5000};

// Which DSNs the forwarder takes envelopes for.
struct AdmissionRules {
  std::string systemDsn;       // the system-wide configuration's DSN; "" for none
  bool allowUserDsns = false;  // forwarder.allow_user_dsns
};

// Whether an envelope for `dsn` is taken: a DSN that parses, holds no control
// character, and is the system's one (or any, when users' DSNs are allowed).
bool admits(const AdmissionRules& rules, const std::string& dsn);

// The listening socket systemd passed by socket activation: descriptor 3,
// when LISTEN_PID in `environment` is `pid` and LISTEN_FDS is 1 or more.
// Fails with "socket activation: LISTEN_FDS not set",
// "socket activation: LISTEN_PID is not this process" or
// "socket activation: descriptor 3 is not a listening stream socket".
[[nodiscard]] base::Result<base::UniqueFd> activatedSocket(const base::Environment& environment,
                                                           int pid);

// Told once when the spool first refuses an envelope, for want of room (its
// bound, or a full file system) or for any other failure to store it, and
// again after it took one since (journal lines).
using FullNotice = std::function<void(const base::Failure& refusal)>;

// Serves `listening` (a listening Unix stream socket, made non-blocking here)
// until `stopFd` becomes readable. Fails only when poll itself fails, with
// "poll: ERROR".
[[nodiscard]] base::Result<void> serve(int listening, int stopFd, Spool& spool,
                                       const AdmissionRules& rules, const FullNotice& onFull);

}  // namespace forwarder
