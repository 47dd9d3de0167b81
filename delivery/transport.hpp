// Where finished envelopes go: the delivery to the service
// (http_transport.hpp), or, in tests, something that keeps or drops them.
#pragma once

#include <chrono>

#include "delivery/envelope.hpp"

namespace delivery {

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
};

}  // namespace delivery
