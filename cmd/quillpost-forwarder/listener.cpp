#include "cmd/quillpost-forwarder/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <new>
#include <optional>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "transport/dsn.hpp"
#include "transport/handover.hpp"

namespace forwarder {
namespace {

using transport::HandoverAnswer;

constexpr std::size_t kReadBytes = 64 * 1024;

struct Connection {
  base::UniqueFd fd;
  unsigned uid = 0;
  std::chrono::steady_clock::time_point deadline;
  transport::FrameReader reader;
  std::optional<Spool::Writer> writer;
  bool done = false;  // answered or given up: to be closed
};

// Sends the answer, if the socket takes it now (it is a few bytes on a fresh
// connection), and marks the connection for closing.
void answer(Connection& connection, HandoverAnswer reply) {
  const std::string_view line = transport::answerLine(reply);
  static_cast<void>(
      ::send(connection.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  connection.done = true;
}

// What the loop's connections share.
struct Shared {
  Spool& spool;
  const AdmissionRules& rules;
  const FullNotice& onFull;
  std::vector<char> buffer = std::vector<char>(kReadBytes);  // the place to read into
  bool refusing = false;  // the last envelope was refused for want of room or storage
  std::vector<Connection*> complete = {};  // whole frames of this turn, not yet committed
};

// Refuses `connection`'s envelope for `failure` of the spool: the first
// refusal after an envelope was taken is told.
void refuse(Connection& connection, Shared& shared, const base::Failure& failure,
            HandoverAnswer reply) {
  if (!shared.refusing && shared.onFull) shared.onFull(failure);
  shared.refusing = true;
  answer(connection, reply);
}

// Takes what arrived on `connection`.
void readFrom(Connection& connection, Shared& shared) {
  Spool& spool = shared.spool;
  const AdmissionRules& rules = shared.rules;
  std::vector<char>& buffer = shared.buffer;
  const ssize_t got = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    connection.done = true;  // gone before its frame was whole; the writer voids its record
    return;
  }
  const transport::FrameReader::State before = connection.reader.state();
  base::Result<std::string_view> envelope =
      connection.reader.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  if (!envelope) return answer(connection, HandoverAnswer::kRefusedFrame);
  if (before < transport::FrameReader::State::kEnvelope &&
      connection.reader.state() >= transport::FrameReader::State::kEnvelope) {
    if (!admits(rules, connection.reader.dsn())) {
      return answer(connection, HandoverAnswer::kRefusedDsn);
    }
    base::Result<Spool::Writer> writer =
        spool.begin(connection.reader.dsn(), connection.uid, connection.reader.envelopeBytes());
    if (!writer) {
      const bool full = writer.error().message().starts_with("spool full");
      return refuse(connection, shared, writer.error(),
                    full ? HandoverAnswer::kRefusedFull : HandoverAnswer::kRefusedStorage);
    }
    connection.writer.emplace(std::move(*writer));
  }
  if (!envelope->empty()) {
    if (base::Result<void> written = connection.writer->write(*envelope); !written) {
      connection.writer.reset();  // its file goes now, giving its room back
      return refuse(connection, shared, written.error(), HandoverAnswer::kRefusedStorage);
    }
  }
  if (connection.reader.state() == transport::FrameReader::State::kDone) {
    shared.complete.push_back(&connection);  // committed with the others of this turn
  }
}

// Commits the frames completed in this turn of the loop together, and answers
// their senders.
void commitCompleted(Shared& shared) {
  std::vector<Connection*> taking;
  std::vector<Spool::Writer> writers;
  for (Connection* connection : shared.complete) {
    // A sender that gave up waiting sends the envelope itself: taking it
    // too would deliver it twice.
    pollfd peer{.fd = connection->fd.get(), .events = POLLRDHUP, .revents = 0};
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      connection->writer.reset();
      connection->done = true;
      continue;
    }
    writers.push_back(std::move(*connection->writer));
    connection->writer.reset();
    taking.push_back(connection);
  }
  shared.complete.clear();
  if (writers.empty()) return;
  const std::vector<base::Result<void>> outcomes = shared.spool.commitAll(std::move(writers));
  for (std::size_t i = 0; i < taking.size(); ++i) {
    if (!outcomes[i]) {
      refuse(*taking[i], shared, outcomes[i].error(), HandoverAnswer::kRefusedStorage);
      continue;
    }
    shared.refusing = false;
    answer(*taking[i], HandoverAnswer::kAccepted);
  }
}

// Accepts the connections waiting, up to the bound.
void acceptFrom(int listening, std::list<Connection>& connections) {
  while (connections.size() < kMaxConnections) {
    base::UniqueFd fd(::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;  // EAGAIN, or a connection that went before it was accepted
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) continue;
    Connection& connection = connections.emplace_back();
    connection.fd = std::move(fd);
    connection.uid = peer.uid;
    connection.deadline = std::chrono::steady_clock::now() + kFrameTimeout;
  }
}

}  // namespace

bool admits(const AdmissionRules& rules, const std::string& dsn) {
  if (std::any_of(dsn.begin(), dsn.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  if (!transport::parseDsn(dsn)) return false;
  return rules.allowUserDsns || (!rules.systemDsn.empty() && dsn == rules.systemDsn);
}

base::Result<base::UniqueFd> activatedSocket(const base::Environment& environment, int pid) {
  const auto count = environment.find("LISTEN_FDS");
  const auto owner = environment.find("LISTEN_PID");
  if (count == environment.end() || owner == environment.end() ||
      base::parseWholeNumber(count->second, 1024).value_or(0) == 0) {
    return std::unexpected(base::Failure("socket activation: LISTEN_FDS not set"));
  }
  if (base::parseWholeNumber(owner->second, INT32_MAX) != static_cast<std::uint64_t>(pid)) {
    return std::unexpected(base::Failure("socket activation: LISTEN_PID is not this process"));
  }
  constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  const bool stream =
      ::getsockopt(kFirstPassed, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
  size = sizeof listening;
  if (!stream || ::getsockopt(kFirstPassed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      listening == 0) {
    return std::unexpected(
        base::Failure("socket activation: descriptor 3 is not a listening stream socket"));
  }
  ::fcntl(kFirstPassed, F_SETFD, FD_CLOEXEC);
  return base::UniqueFd(kFirstPassed);
}

base::Result<void> serve(int listening, int stopFd, Spool& spool, const AdmissionRules& rules,
                         const FullNotice& onFull) {
  const int flags = ::fcntl(listening, F_GETFL);
  if (flags >= 0) ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);
  Shared shared{.spool = spool, .rules = rules, .onFull = onFull};
  std::list<Connection> connections;
  std::vector<pollfd> watched;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(connections, [&](const Connection& c) { return c.done || now >= c.deadline; });

    watched.clear();
    watched.push_back({.fd = stopFd, .events = POLLIN, .revents = 0});
    const bool room = connections.size() < kMaxConnections;
    watched.push_back({.fd = room ? listening : -1, .events = POLLIN, .revents = 0});
    auto firstDeadline = now + kFrameTimeout;
    for (const Connection& connection : connections) {
      watched.push_back({.fd = connection.fd.get(), .events = POLLIN, .revents = 0});
      firstDeadline = std::min(firstDeadline, connection.deadline);
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(firstDeadline - now).count() + 1;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::callFailure("poll", errno));
    }
    if (watched[0].revents != 0) return {};
    // New senders first: a sender writes its frame as soon as it connects,
    // so it is read, and committed, in this same turn.
    try {
      if (watched[1].revents != 0) acceptFrom(listening, connections);
    } catch (const std::bad_alloc&) {
      // The waiting connections wait for the next turn.
    }
    std::size_t index = 2;
    for (Connection& connection : connections) {
      const bool accepted = index >= watched.size();  // in this turn: not polled
      if (!accepted && watched[index].revents == 0) {
        ++index;
        continue;
      }
      ++index;
      try {
        readFrom(connection, shared);
      } catch (const std::bad_alloc&) {
        // No memory for this sender's frame: it is dropped unanswered, and
        // its sender, in doubt, sends the envelope itself.
        connection.done = true;
      }
    }
    try {
      commitCompleted(shared);
    } catch (const std::bad_alloc&) {
      // The frames of this turn stay unanswered (their writers void their
      // records).
      for (Connection* connection : shared.complete) connection->done = true;
      shared.complete.clear();
    }
  }
}

}  // namespace forwarder
