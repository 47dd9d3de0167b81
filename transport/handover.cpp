// The hand-over of one envelope to the forwarder, as a sender writes it on a
// fresh connection to the forwarder's Unix stream socket:
//
//   offset 0   4 bytes  "QPF1"
//   offset 4   4 bytes  D, the DSN's length, unsigned, big-endian, 1 to 2048
//   offset 8   4 bytes  E, the envelope's length, unsigned, big-endian,
//                       1 to 2097152
//   offset 12  D bytes  the DSN the envelope is for, as configured
//              E bytes  the envelope, exactly as serializeEnvelope writes it
//
// then waits for the forwarder's answer, one line of ASCII:
//
//   "OK\n"           the envelope is in the spool and synced: the forwarder
//                    has taken it over, and the sender is done with it;
//   "NO REASON\n"    refused, with REASON one of "dsn", "full", "frame",
//                    "storage" (HandoverAnswer): the sender keeps it.
//
// One frame per connection; the forwarder closes the connection after its
// answer. The sender's identity is not in the frame: the forwarder takes it
// from the socket (SO_PEERCRED). Anything else (no answer, a connection
// closed early, an unknown line) leaves the sender in doubt, and a sender in
// doubt sends the envelope itself.
#include "transport/handover.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"

namespace transport {
namespace {

constexpr std::string_view kMagic = "QPF1";
constexpr std::size_t kMaxAnswerBytes = 64;

void putBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::uint32_t bigEndianAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Milliseconds left until `deadline`, at least 0.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; ETIMEDOUT when it passes.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, millisecondsLeft(deadline));
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string_view answerLine(HandoverAnswer answer) {
  switch (answer) {
    case HandoverAnswer::kAccepted:
      return "OK\n";
    case HandoverAnswer::kRefusedDsn:
      return "NO dsn\n";
    case HandoverAnswer::kRefusedFull:
      return "NO full\n";
    case HandoverAnswer::kRefusedFrame:
      return "NO frame\n";
    case HandoverAnswer::kRefusedStorage:
      return "NO storage\n";
  }
  return "NO frame\n";
}

std::string frameHeader(std::uint32_t dsnBytes, std::uint32_t envelopeBytes) {
  std::string header(kMagic);
  putBigEndian(header, dsnBytes);
  putBigEndian(header, envelopeBytes);
  return header;
}

base::Result<void> handOver(const std::string& socketPath, std::string_view dsn,
                            std::string_view envelope, std::chrono::milliseconds timeout) {
  const std::string where = "hand over to " + socketPath;
  if (dsn.empty() || dsn.size() > kMaxHandoverDsnBytes || envelope.empty() ||
      envelope.size() > kMaxHandoverEnvelopeBytes) {
    return std::unexpected(base::Failure(where + ": frame too large"));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    return std::unexpected(base::fileFailure("connect", socketPath, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // Non-blocking: a forwarder whose backlog is full answers EAGAIN at once
  // rather than holding the sender up.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(base::fileFailure("connect", socketPath, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(base::fileFailure("connect", socketPath, errno));
  }

  const std::string header = frameHeader(static_cast<std::uint32_t>(dsn.size()),
                                         static_cast<std::uint32_t>(envelope.size()));
  iovec parts[3] = {
      {.iov_base = const_cast<char*>(header.data()), .iov_len = header.size()},
      {.iov_base = const_cast<char*>(dsn.data()), .iov_len = dsn.size()},
      {.iov_base = const_cast<char*>(envelope.data()), .iov_len = envelope.size()},
  };
  std::size_t first = 0;
  while (first < 3) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 3 - first;
    const ssize_t sent = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A forwarder that refuses early answers and closes before reading the
      // rest: its answer is still there to be read.
      if (errno == EPIPE || errno == ECONNRESET) break;
      if (errno != EAGAIN)
        return std::unexpected(
            base::Failure::wrap(where + ": ", base::callFailure("sendmsg", errno)));
      if (const int err = waitFor(fd.get(), POLLOUT, deadline); err != 0) {
        if (err == ETIMEDOUT) {
          return std::unexpected(base::Failure(where + ": timed out after " +
                                               std::to_string(timeout.count()) + " ms"));
        }
        return std::unexpected(base::Failure::wrap(where + ": ", base::callFailure("poll", err)));
      }
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < 3 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }

  std::string answer;
  char buffer[kMaxAnswerBytes];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      if (answer.size() > kMaxAnswerBytes) break;
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return std::unexpected(base::Failure::wrap(where + ": ", base::callFailure("recv", errno)));
    }
    if (const int err = waitFor(fd.get(), POLLIN, deadline); err != 0) {
      if (err == ETIMEDOUT) {
        return std::unexpected(
            base::Failure(where + ": timed out after " + std::to_string(timeout.count()) + " ms"));
      }
      return std::unexpected(base::Failure::wrap(where + ": ", base::callFailure("poll", err)));
    }
  }
  if (answer == answerLine(HandoverAnswer::kAccepted)) return {};
  if (answer.starts_with("NO ") && answer.ends_with('\n') && answer.size() < kMaxAnswerBytes) {
    return std::unexpected(base::Failure(
        where + ": the forwarder refused the envelope: " + answer.substr(3, answer.size() - 4),
        kHandoverRefusedType));
  }
  return std::unexpected(base::Failure(where + ": unreadable answer"));
}

base::Result<std::string_view> FrameReader::take(std::string_view bytes) {
  if (!broken_.empty()) return std::unexpected(base::Failure(broken_));
  const auto fail = [&](std::string text) -> base::Result<std::string_view> {
    broken_ = std::move(text);
    return std::unexpected(base::Failure(broken_));
  };
  if (state_ == State::kHeader) {
    const std::size_t wanted = kFrameHeaderBytes - header_.size();
    header_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    const std::size_t magicSeen = std::min(header_.size(), kMagic.size());
    if (std::string_view(header_).substr(0, magicSeen) != kMagic.substr(0, magicSeen)) {
      return fail("frame: bad magic");
    }
    if (header_.size() < kFrameHeaderBytes) return std::string_view();
    dsnBytes_ = bigEndianAt(header_, 4);
    envelopeBytes_ = bigEndianAt(header_, 8);
    if (dsnBytes_ == 0 || dsnBytes_ > kMaxHandoverDsnBytes) {
      return fail("frame: DSN of " + std::to_string(dsnBytes_) + " bytes (1 to " +
                  std::to_string(kMaxHandoverDsnBytes) + ")");
    }
    if (envelopeBytes_ == 0 || envelopeBytes_ > kMaxHandoverEnvelopeBytes) {
      return fail("frame: envelope of " + std::to_string(envelopeBytes_) + " bytes (1 to " +
                  std::to_string(kMaxHandoverEnvelopeBytes) + ")");
    }
    state_ = State::kDsn;
  }
  if (state_ == State::kDsn) {
    const std::size_t wanted = dsnBytes_ - dsn_.size();
    dsn_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    if (dsn_.size() < dsnBytes_) return std::string_view();
    state_ = State::kEnvelope;
  }
  std::string_view envelope;
  if (state_ == State::kEnvelope) {
    const std::size_t wanted = envelopeBytes_ - envelopeSeen_;
    envelope = bytes.substr(0, wanted);
    bytes.remove_prefix(envelope.size());
    envelopeSeen_ += static_cast<std::uint32_t>(envelope.size());
    if (envelopeSeen_ == envelopeBytes_) state_ = State::kDone;
  }
  if (!bytes.empty()) {
    return fail("frame: " + std::to_string(bytes.size()) + " bytes after the envelope");
  }
  return envelope;
}

}  // namespace transport
