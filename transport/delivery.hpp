// How the programs' envelopes reach the service, as the setting
// sentry.delivery says: handed over to the resident forwarder
// (transport/handover.hpp), which keeps them in its spool until the service
// takes them, or sent directly by this process (transport/http_transport.hpp).
//
//   std::unique_ptr<Transport> transport = makeDeliveryTransport(
//       dsn, host, {.mode = DeliveryMode::kAuto, .socketPath = "/run/quillpost/forwarder.socket"});
//
// With the forwarder, the process never loads libcurl nor starts the send
// worker: both come only with the first envelope sent directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/host.hpp"
#include "transport/dsn.hpp"
#include "transport/transport.hpp"

namespace transport {

enum class DeliveryMode {
  kAuto,       // the forwarder when it takes the envelope, else directly
  kDirect,     // always directly, as without a forwarder
  kForwarder,  // as kAuto, and a failed hand-over is reported (onHandoverFailure)
};

// The mode a sentry.delivery text names: "" and "auto", "direct",
// "forwarder"; nullopt for any other text.
std::optional<DeliveryMode> deliveryModeNamed(std::string_view text);

struct DeliverySettings {
  DeliveryMode mode = DeliveryMode::kAuto;
  std::string socketPath;  // the forwarder's socket
  // Told of a failed hand-over in mode kForwarder, once a process (the
  // program writes a diagnostic line). May be empty.
  std::function<void(const base::Failure&)> onHandoverFailure;
};

// Makes the transport that sends directly; called at most once, for the first
// envelope not handed over.
using DirectTransportMaker = std::function<std::unique_ptr<Transport>()>;

// The transport for `dsn` that `settings` choose. Sends directly
// (makeHttpTransport) in mode kDirect, and when the environment gives the DSN
// a proxy or trusted roots of its own (SSL_CERT_FILE, SSL_CERT_DIR), which
// the forwarder would not use. Otherwise as makeForwardingTransport, with
// makeHttpTransport as the direct way. Never fails.
std::unique_ptr<Transport> makeDeliveryTransport(const Dsn& dsn, const base::Host& host,
                                                 DeliverySettings settings);

// A transport that hands each envelope, serialized at `clock`'s now, to the
// forwarder at settings.socketPath, and sends it through the transport
// `makeDirect` makes when the hand-over fails in any way (no socket, a
// refusal, a full spool, no answer within kHandoverTimeout). After one failed
// hand-over every later envelope of the process goes directly too, so that a
// monitor's check-ins keep their order. An event handed over counts as
// accepted (wasAccepted): the forwarder has it synced in its spool. flush
// waits for the direct transport alone. Thread-safe: one mutex guards its
// state; a hand-over runs under it, so envelopes leave in the order sent.
std::unique_ptr<Transport> makeForwardingTransport(const Dsn& dsn, base::Clock clock,
                                                   DeliverySettings settings,
                                                   DirectTransportMaker makeDirect);

}  // namespace transport
