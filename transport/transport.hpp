// Where finished envelopes go: the transport to the service
// (http_transport.hpp), or, in tests, something that keeps or drops them.
#pragma once

#include <chrono>
#include <string>

#include "transport/envelope.hpp"

namespace transport {

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes one finished envelope. Items whose rate-limit category is limited
  // are left out, and an envelope left without items is dropped. Never waits
  // for the network.
  virtual void send(Envelope envelope) = 0;
  // Waits until everything sent before has been dealt with, at most `timeout`.
  // True when it all was, false when the time ran out.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Whether the service took the event whose ID is `eventId` (answered with a
  // success status). Transports that deliver nowhere took nothing.
  virtual bool wasAccepted(const std::string& eventId) {
    static_cast<void>(eventId);
    return false;
  }
};

}  // namespace transport
