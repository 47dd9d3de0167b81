// Where finished events go: the delivery to the service (http_transport.hpp),
// or, without a DSN and in tests, something that keeps or drops them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace delivery {

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes one finished event (the event payload). Never waits for the network.
  virtual void send(nlohmann::json event) = 0;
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

}  // namespace delivery
