// The journal writer's transport: its one client socket, and the submission of
// a built entry to a journal socket, as one datagram or, when the entry is too
// large for that, as a file descriptor holding it.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "base/failure.hpp"
#include "base/random.hpp"

namespace journal {

// The type names of the socket's failures.
inline constexpr std::string_view kInitErrorType = "journal::InitError";
inline constexpr std::string_view kSendErrorType = "journal::SendError";

// Where entries too large for one datagram are put, one unlinked file each.
inline constexpr std::string_view kLargeEntryPrefix = "/dev/shm/journal.XXXXX";

// A local datagram socket bound to an automatic abstract address, created on
// first use and closed when the object is destroyed. The writer's own instance
// lives as long as the process. Thread-safe: creation runs once whatever the
// number of concurrent callers, and the handle is published atomically.
class ClientSocket {
 public:
  struct Endpoint {
    int fd;
    // The socket's own address as read back after binding, "@" standing for
    // the leading zero byte of an abstract address, e.g. "@0001a".
    std::string_view local;
  };

  ClientSocket() = default;
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // The socket, created on the first call. A failed creation is remembered and
  // never tried again: this call and every later one fail with
  // "could not initialize socket to journald".
  [[nodiscard]] base::Result<Endpoint> get();

 private:
  void create();

  std::once_flag once_;
  // -1 until creation succeeds. Written once, inside once_; local_ and
  // localSize_ are written before it and only read after it is seen.
  std::atomic<int> fd_{-1};
  char local_[sizeof(sockaddr_un::sun_path) + 1] = {};
  std::size_t localSize_ = 0;
};

// The longest a submission waits for a journal that takes nothing (journald
// stopped with its queue full, say) before it gives up; and how long one
// attempt waits in the kernel.
inline constexpr std::chrono::milliseconds kSendBound = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kSendSlice = std::chrono::seconds(1);

// Draws the number that ends a large-entry file's name.
using NumberSource = std::uint32_t (*)();

// Sends `entry`, the concatenation of its pieces, from `client` to the
// datagram socket at `socketPath` as one datagram. When the system refuses it as too large
// (EMSGSIZE) or lacks the buffer space (ENOBUFS), the entry goes instead into a new unlinked file
// under kLargeEntryPrefix, whose descriptor is sent in an empty datagram and then closed. `draw`
// names the file. A datagram that the journal does not take within `bound` is given up. Fails
// with
//   "write unixgram LOCAL->SOCKETPATH: sendmsg: <system text>" when a datagram
//     is refused (the entry for another reason, or the descriptor); "...:
//     sendmsg: connection timed out" when `bound` passed first,
//   "open /dev/shm/journal.XXXXXN: <system text>" when the file cannot be made,
//   "createtemp /dev/shm/journal.XXXXX*: file already exists" after 10000
//     names that all exist,
//   "<system text>" when the file's name cannot be removed (the file then
//     stays in /dev/shm under its name; its descriptor is closed),
//   "write /dev/shm/journal.XXXXXN: <system text>" when the entry cannot be
//     written into the file.
[[nodiscard]] base::Result<void> submitEntry(const ClientSocket::Endpoint& client,
                                             std::string_view socketPath,
                                             std::span<const std::string_view> entry,
                                             NumberSource draw = base::randomNumber,
                                             std::chrono::milliseconds bound = kSendBound);

// The same for an entry held in one piece.
[[nodiscard]] inline base::Result<void> submitEntry(const ClientSocket::Endpoint& client,
                                                    std::string_view socketPath,
                                                    std::string_view entry,
                                                    NumberSource draw = base::randomNumber,
                                                    std::chrono::milliseconds bound = kSendBound) {
  return submitEntry(client, socketPath, std::span<const std::string_view>(&entry, 1), draw, bound);
}

}  // namespace journal
