/*
 * Chooses between sending envelopes directly and handing them to a forwarder over a socket, and
 * carries out the second way. Each send tries the hand-over first; the first failure sets a flag
 * that is not cleared again, and from then on envelopes go to a direct transport made on demand.
 * The IDs of events handed over are remembered, so a question about acceptance is answered from
 * that set first, then by the direct transport.
 */
#include "transport/delivery.hpp"

#include <mutex>
#include <new>
#include <set>

#include "transport/envelope.hpp"
#include "transport/handover.hpp"
#include "transport/http_transport.hpp"

namespace transport {
namespace {

class ForwardingTransport final : public Transport {
 public:
  ForwardingTransport(Dsn dsn, base::Clock clock, DeliverySettings settings,
                      DirectTransportMaker makeDirect)
      : dsn_(std::move(dsn)),
        clock_(std::move(clock)),
        settings_(std::move(settings)),
        makeDirect_(std::move(makeDirect)) {}

  void send(Envelope envelope) override {
    std::lock_guard lock(mutex_);
    if (!inDoubt_) {
      if (handOverLocked(envelope)) return;
      // The envelope that failed goes on below, so it is itself the first one sent directly.
      inDoubt_ = true;
    }
    if (!direct_) direct_ = makeDirect_();
    // Still under mutex_, so two threads' envelopes reach the direct transport in the order they
    // took the lock.
    if (direct_) direct_->send(std::move(envelope));
  }

  bool flush(std::chrono::milliseconds timeout) override {
    Transport* direct = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Only the pointer is read under the lock: a long flush then holds up no send, but the
      // direct transport may get both calls at once.
      direct = direct_.get();
    }
    // direct_ is never replaced once made, so it can be used outside the lock.
    return direct == nullptr || direct->flush(timeout);
  }

  bool wasAccepted(const std::string& eventId) override {
    Transport* direct = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (handedOver_.contains(eventId)) return true;
      direct = direct_.get();
    }
    return direct != nullptr && direct->wasAccepted(eventId);
  }

 private:
  // True when the forwarder took `envelope`. Needs mutex_.
  bool handOverLocked(const Envelope& envelope) {
    base::Result<void> taken = std::unexpected(base::Failure("envelope: not written"));
    try {
      base::Result<std::string> bytes = serializeEnvelope(envelope, clock_());
      if (!bytes) return false;
      taken = handOver(settings_.socketPath, dsn_.text, *bytes, kHandoverTimeout);
    } catch (const std::bad_alloc&) {
      // No memory for the bytes: the direct way may still drop the items it
      // cannot write, as it always has.
      return false;
    }
    if (!taken) {
      // Runs at most once, since returning false makes send stop trying. mutex_ is held and not
      // recursive, so the callback must not call back into this transport.
      if (settings_.mode == DeliveryMode::kForwarder && settings_.onHandoverFailure) {
        settings_.onHandoverFailure(taken.error());
      }
      return false;
    }
    if (envelope.header.is_object()) {
      const auto id = envelope.header.find("event_id");
      // An envelope without a string event_id is still delivered, but wasAccepted has nothing to
      // find it by.
      if (id != envelope.header.end() && id->is_string()) {
        handedOver_.insert(id->get<std::string>());
      }
    }
    return true;
  }

  const Dsn dsn_;
  const base::Clock clock_;
  const DeliverySettings settings_;
  const DirectTransportMaker makeDirect_;
  std::mutex mutex_;
  bool inDoubt_ = false;               // guarded by mutex_; a hand-over failed
  std::set<std::string> handedOver_;   // guarded by mutex_; event IDs the forwarder took
  std::unique_ptr<Transport> direct_;  // guarded by mutex_; made once, never replaced
};

}  // namespace

std::optional<DeliveryMode> deliveryModeNamed(std::string_view text) {
  // Matching is exact: "Auto" gives nullopt, not kAuto.
  if (text.empty() || text == "auto") return DeliveryMode::kAuto;
  if (text == "direct") return DeliveryMode::kDirect;
  if (text == "forwarder") return DeliveryMode::kForwarder;
  return std::nullopt;
}

std::unique_ptr<Transport> makeDeliveryTransport(const Dsn& dsn, const base::Host& host,
                                                 DeliverySettings settings) {
  const CurlSettings own = curlSettingsFromEnvironment(dsn, host.environment);
  // One reason is enough: with mode kForwarder and a socket path, a non-empty caFile still means
  // sending directly.
  if (settings.mode == DeliveryMode::kDirect || settings.socketPath.empty() || !own.proxy.empty() ||
      !own.caFile.empty() || !own.caDir.empty()) {
    return makeHttpTransport(dsn, host);
  }
  // Captures copies, because the maker runs during a later send, when the caller's dsn and host
  // may be gone.
  return makeForwardingTransport(dsn, host.clock, std::move(settings),
                                 [dsn, host] { return makeHttpTransport(dsn, host); });
}

std::unique_ptr<Transport> makeForwardingTransport(const Dsn& dsn, base::Clock clock,
                                                   DeliverySettings settings,
                                                   DirectTransportMaker makeDirect) {
  return std::make_unique<ForwardingTransport>(dsn, std::move(clock), std::move(settings),
                                               std::move(makeDirect));
}

}  // namespace transport
