// Where finished events go: the delivery to the service, or (without a DSN, and
// in tests) something that keeps or drops them.
#pragma once

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "reporting/dsn.hpp"

namespace reporting {

class Transport {
 public:
  virtual ~Transport() = default;
  // Takes one finished event (the event payload). Never waits for the network.
  virtual void send(nlohmann::json event) = 0;
  // Waits until everything sent before has been dealt with, at most `timeout`.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// The delivery to the service that `dsn` names: envelopes posted over HTTP(S)
// by one worker thread, in capture order. The HTTP library is loaded here, not
// at program start.
std::unique_ptr<Transport> makeHttpTransport(const Dsn& dsn);

}  // namespace reporting
