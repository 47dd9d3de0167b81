// How an entry reaches the journal, sent from the pieces it is built of (see
// journal/entry.hpp): a scatter list for sendmsg, and for the file the same
// list through writev, so the message is never copied into one buffer.
//
// The client socket is an unconnected AF_UNIX datagram socket bound to an
// automatic abstract address; every datagram names the journal socket as its
// destination. An entry travels in one of two ways:
//
//   * as the payload of one datagram, no control data;
//   * when the kernel refuses that datagram as too large (EMSGSIZE: bigger than
//     the socket's send buffer, about 208 KiB by default) or cannot find the
//     buffer space (ENOBUFS): in a file. The entry is written into a new file
//     in /dev/shm whose name is removed at once, and a datagram with an empty
//     payload carries the file's descriptor as its only control message
//     (SOL_SOCKET / SCM_RIGHTS, one int). The journal reads the entry from the
//     descriptor; the file disappears once both sides have closed it.
//
// The file's name is "journal.XXXXX" followed by a random unsigned 32-bit
// number in decimal; the X's are literal. It is created with O_EXCL, so a name
// that exists is never reused: another number is drawn, 10000 times at most.
#include "journal/socket.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"

namespace journal {
namespace {

constexpr int kMaxNameAttempts = 10000;

base::Failure sendFailure(const ClientSocket::Endpoint& client, std::string_view socketPath,
                          int err) {
  std::string text = "write unixgram ";
  text += client.local;
  text += "->";
  text += socketPath;
  text += ": sendmsg: ";
  text += base::systemText(err);
  return base::Failure(std::move(text), kSendErrorType);
}

// Sends one datagram, repeating it when a signal interrupts, and waiting for
// the socket when it would block, until `bound` has passed since the first
// try. The socket is blocking, so a journal that reads slowly (or not at all:
// journald stopped with its queue full) makes sendmsg wait in the kernel, at
// most kSendSlice a call (SO_SNDTIMEO), after which it gives EAGAIN. poll
// cannot wait for an unconnected datagram socket's peer, so each try waits
// in sendmsg itself. Returns 0 or the errno: ETIMEDOUT once `bound` passed.
int sendDatagram(int fd, const msghdr& message, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return err;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    // Without SO_SNDTIMEO in effect (the socket of a test), a short pause
    // keeps the loop from spinning.
    pollfd wait = {fd, POLLOUT, 0};
    if (poll(&wait, 1, 10) < 0 && errno != EINTR) return errno;
  }
}

// The destination address for `path`; false when the path does not fit.
bool socketAddress(std::string_view path, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() > sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

// The pieces as a scatter list, empty ones left out.
std::vector<iovec> scatterList(std::span<const std::string_view> pieces) {
  std::vector<iovec> list;
  list.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) list.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  return list;
}

// Writes all of `list` at the file's current offset, going on after partial
// writes. Returns 0 or the errno.
int writeWhole(int fd, std::vector<iovec> list) {
  std::size_t first = 0;
  while (first < list.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(list.size() - first, IOV_MAX));
    ssize_t written = writev(fd, &list[first], count);
    if (written < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err;
    }
    // A regular file that takes nothing has no room left.
    if (written == 0) return ENOSPC;
    while (written > 0) {
      iovec& piece = list[first];
      const std::size_t taken = std::min(static_cast<std::size_t>(written), piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      written -= static_cast<ssize_t>(taken);
      if (piece.iov_len == 0) ++first;
    }
  }
  return 0;
}

// Sends the entry, given as its scatter list, in an unlinked file under
// kLargeEntryPrefix. The descriptor is closed on every way out.
base::Result<void> sendInFile(const ClientSocket::Endpoint& client, const sockaddr_un& address,
                              socklen_t addressLength, std::string_view socketPath,
                              std::vector<iovec> entry, NumberSource draw,
                              std::chrono::milliseconds bound) {
  std::string path;
  base::UniqueFd file;
  for (int attempt = 0; attempt < kMaxNameAttempts && !file; ++attempt) {
    path = kLargeEntryPrefix;
    path += std::to_string(draw());
    file.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
      const int err = errno;
      if (err != EEXIST) return std::unexpected(base::fileFailure("open", path, err));
    }
  }
  if (!file) {
    return std::unexpected(
        base::Failure("createtemp " + std::string(kLargeEntryPrefix) + "*: file already exists",
                      base::kPathErrorType));
  }

  if (unlink(path.c_str()) < 0) {
    const int err = errno;
    // The name cannot be taken back, so the file outlives this call; the
    // descriptor at least does not.
    return std::unexpected(base::Failure(base::systemText(err), base::kSyscallErrorType));
  }

  if (const int err = writeWhole(file.get(), std::move(entry)); err != 0) {
    return std::unexpected(base::fileFailure("write", path, err));
  }

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_name = const_cast<sockaddr_un*>(&address);
  message.msg_namelen = addressLength;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));

  const int err = sendDatagram(client.fd, message, bound);
  if (err != 0) return std::unexpected(sendFailure(client, socketPath, err));
  return {};
}

}  // namespace

ClientSocket::~ClientSocket() {
  // Owned here, but held in an atomic, which publishes it to every thread
  // once made; a UniqueFd could not be.
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) close(fd);
}

void ClientSocket::create() {
  base::UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd) return;
  const int fd = socketFd.get();
  // A send waits in the kernel at most this long a call (see sendDatagram).
  const timeval slice = {.tv_sec = kSendSlice.count() / 1000,
                         .tv_usec = (kSendSlice.count() % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) < 0) return;

  // An address of the family alone asks the kernel for an automatic abstract
  // address: a zero byte and five hexadecimal digits.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) < 0) return;
  socklen_t length = sizeof(address);
  address = {};
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0 ||
      length > sizeof(address)) {
    return;
  }

  const std::size_t pathSize = length - offsetof(sockaddr_un, sun_path);
  if (pathSize > 0 && address.sun_path[0] == '\0') {
    local_[0] = '@';
    std::memcpy(local_ + 1, address.sun_path + 1, pathSize - 1);
    localSize_ = pathSize;
  } else {
    localSize_ = strnlen(address.sun_path, pathSize);
    std::memcpy(local_, address.sun_path, localSize_);
  }
  fd_.store(socketFd.release(), std::memory_order_release);
}

base::Result<ClientSocket::Endpoint> ClientSocket::get() {
  std::call_once(once_, [this] { create(); });
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    return std::unexpected(
        base::Failure("could not initialize socket to journald", kInitErrorType));
  }
  return Endpoint{fd, std::string_view(local_, localSize_)};
}

base::Result<void> submitEntry(const ClientSocket::Endpoint& client, std::string_view socketPath,
                               std::span<const std::string_view> entry, NumberSource draw,
                               std::chrono::milliseconds bound) {
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!socketAddress(socketPath, address, addressLength)) {
    return std::unexpected(sendFailure(client, socketPath, EINVAL));
  }

  std::vector<iovec> payload = scatterList(entry);
  msghdr message = {};
  message.msg_name = &address;
  message.msg_namelen = addressLength;
  message.msg_iov = payload.data();
  message.msg_iovlen = payload.size();
  const int err = sendDatagram(client.fd, message, bound);
  if (err == 0) return {};
  if (err != EMSGSIZE && err != ENOBUFS)
    return std::unexpected(sendFailure(client, socketPath, err));
  return sendInFile(client, address, addressLength, socketPath, std::move(payload), draw, bound);
}

}  // namespace journal
