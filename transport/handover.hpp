// The hand-over of one envelope to the resident forwarder
// (cmd/quillpost-forwarder) over its Unix stream socket: the sender's call,
// handOver, and the forwarder's reading of a frame, FrameReader. The bytes
// on the wire are described in handover.cpp.
//
//   base::Result<void> taken = handOver("/run/quillpost/forwarder.socket", dsn.text, bytes,
//                                       kHandoverTimeout);
//   if (!taken) { /* send directly */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace transport {

// The type name of a refusal by the forwarder (an answer other than OK).
inline constexpr std::string_view kHandoverRefusedType = "transport::HandoverRefused";

// Bounds of a frame. An event larger than 1 MiB is refused by the service
// itself; 2 MiB leaves room for the envelope's headers and a check-in or two.
inline constexpr std::size_t kMaxHandoverDsnBytes = 2048;
inline constexpr std::size_t kMaxHandoverEnvelopeBytes = std::size_t{2} << 20;
inline constexpr std::size_t kFrameHeaderBytes = 12;

// How long a sender waits for the whole hand-over, answer included, before it
// sends directly.
inline constexpr std::chrono::milliseconds kHandoverTimeout{3000};

// The forwarder's answers, one line each.
enum class HandoverAnswer {
  kAccepted,       // "OK": in the spool, synced
  kRefusedDsn,     // "NO dsn": a DSN the forwarder does not send to
  kRefusedFull,    // "NO full": the spool has no room for it
  kRefusedFrame,   // "NO frame": the frame broke the format or its bounds
  kRefusedStorage  // "NO storage": the spool could not be written or synced
};

// The answer's line, line feed included.
std::string_view answerLine(HandoverAnswer answer);

// The frame's first kFrameHeaderBytes for a DSN and an envelope of these
// sizes (both within their bounds).
std::string frameHeader(std::uint32_t dsnBytes, std::uint32_t envelopeBytes);

// Hands `envelope` (the bytes serializeEnvelope wrote) for `dsn` to the
// forwarder listening at `socketPath`, and waits for its answer, all within
// `timeout`. The envelope is sent from the caller's buffer, not copied.
// Succeeds only on "OK". Fails with
//   "connect PATH: ERROR" (no socket, nobody listening, a full backlog);
//   "hand over to PATH: ERROR" (the connection failed while sending or
//     reading the answer, or "timed out after N ms");
//   "hand over to PATH: the forwarder refused the envelope: REASON" (type
//     kHandoverRefusedType) for "NO REASON", or "...: unreadable answer" for
//     anything else;
//   "hand over to PATH: frame too large" when `dsn` or `envelope` is over its
//     bound (nothing is sent).
[[nodiscard]] base::Result<void> handOver(const std::string& socketPath, std::string_view dsn,
                                          std::string_view envelope,
                                          std::chrono::milliseconds timeout);

// The forwarder's reading of one frame as it arrives in pieces: it keeps the
// header and the DSN, and hands the envelope's bytes back to the caller to be
// written on (so that no envelope is ever held whole in memory). One frame
// per connection. Not thread-safe; each connection has its own.
class FrameReader {
 public:
  enum class State {
    kHeader,    // reading the 12 header bytes
    kDsn,       // reading the DSN
    kEnvelope,  // handing the envelope's bytes on
    kDone,      // the whole frame is read
  };

  // Takes the next `bytes` of the connection and returns the part of them
  // that belongs to the envelope (a view into `bytes`), possibly empty. Fails,
  // and stays failed, with
  //   "frame: bad magic";
  //   "frame: DSN of N bytes (1 to 2048)";
  //   "frame: envelope of N bytes (1 to 2097152)";
  //   "frame: N bytes after the envelope".
  [[nodiscard]] base::Result<std::string_view> take(std::string_view bytes);

  State state() const { return state_; }
  // The DSN, once read (state kEnvelope or kDone).
  const std::string& dsn() const { return dsn_; }
  // The envelope's length the header announced (0 before the header is read).
  std::uint32_t envelopeBytes() const { return envelopeBytes_; }

 private:
  State state_ = State::kHeader;
  std::string header_;  // the header's bytes so far
  std::string dsn_;
  std::uint32_t dsnBytes_ = 0;
  std::uint32_t envelopeBytes_ = 0;
  std::uint32_t envelopeSeen_ = 0;
  std::string broken_;  // the failure's text once failed
};

}  // namespace transport
