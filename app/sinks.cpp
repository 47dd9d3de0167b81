/*
 * Passes one entry along an ordered list of destinations and gathers a receipt from each one
 * reached, stopping at a refusal. A receipt points back at its sink, so the sinks must outlive the
 * receipts. The journal answers at once, while Sentry's receipt carries an event ID through the
 * flush, and settle then uses that ID to decide between stored and refused.
 */
#include "app/sinks.hpp"

#include "diag/logline.hpp"

namespace app {

Receipt JournalSink::store(const Entry& entry) {
  base::Result<void> sent = writer_.sendEntry(entry.message, entry.priority, entry.fields);
  if (!sent) {
    return {
        .sink = this, .state = Receipt::State::kRefused, .refusal = sent.error(), .eventId = {}};
  }
  return {.sink = this, .state = Receipt::State::kStored, .refusal = {}, .eventId = {}};
}

Receipt SentrySink::store(const Entry& entry) {
  std::string id =
      entry.event ? client_.captureEvent(*entry.event) : client_.captureMessage(entry.message);
  return {.sink = this, .state = Receipt::State::kPending, .refusal = {}, .eventId = std::move(id)};
}

Receipt SentrySink::settle(Receipt receipt, bool flushed) const {
  if (receipt.state != Receipt::State::kPending) return receipt;
  // Acceptance is checked before `flushed` is looked at, so an event the service took counts as
  // stored even when the flush ran out of time. An empty ID can't be looked up and ends as
  // refused.
  if (!receipt.eventId.empty() && client_.wasAccepted(receipt.eventId)) {
    receipt.state = Receipt::State::kStored;
    return receipt;
  }
  receipt.state = Receipt::State::kRefused;
  receipt.refusal = base::Failure(flushed ? "the service did not take the event"
                                          : "no answer from the service in time");
  return receipt;
}

std::vector<std::unique_ptr<Sink>> configuredSinks(const config::Configuration& configuration,
                                                   reporting::Client& client,
                                                   journal::JournalWriter& journal) {
  std::vector<std::unique_ptr<Sink>> sinks;
  // SentrySink::store never answers refused, so in this order a journal refusal can't keep the
  // event from Sentry. The other way round, dispatch would stop before reaching it.
  if (configuration.destinations.sentryEnabled)
    sinks.push_back(std::make_unique<SentrySink>(client));
  if (configuration.destinations.journalEnabled) {
    sinks.push_back(std::make_unique<JournalSink>(journal));
  }
  return sinks;
}

Dispatched dispatch(const Entry& entry, std::span<const std::unique_ptr<Sink>> sinks,
                    const base::Host& host) {
  Dispatched dispatched;
  for (const std::unique_ptr<Sink>& sink : sinks) {
    Receipt receipt = sink->store(entry);
    if (receipt.state == Receipt::State::kRefused) {
      // A sink that refuses without a reason still yields a text, such as "journal refused the
      // entry".
      const base::Failure refusal =
          receipt.refusal.value_or(base::Failure(std::string(sink->name()) + " refused the entry"));
      if (!sink->refusalLine().empty()) {
        diag::writeDiagnosticLine(host, sink->refusalLine(), {{"error", refusal.message()}});
      }
      // Holds refusals made on the spot only: settle changes the receipts later and leaves this
      // member as it is.
      dispatched.refusal = refusal;
      dispatched.receipts.push_back(std::move(receipt));
      break;
    }
    dispatched.receipts.push_back(std::move(receipt));
  }
  return dispatched;
}

void settle(Dispatched& dispatched, bool flushed) {
  for (Receipt& receipt : dispatched.receipts) {
    if (receipt.sink != nullptr) receipt = receipt.sink->settle(std::move(receipt), flushed);
  }
}

bool anyStored(const Dispatched& dispatched) {
  for (const Receipt& receipt : dispatched.receipts) {
    if (receipt.state == Receipt::State::kStored) return true;
  }
  return false;
}

bool storedBy(const Dispatched& dispatched, std::string_view sinkName) {
  for (const Receipt& receipt : dispatched.receipts) {
    if (receipt.sink != nullptr && receipt.sink->name() == sinkName &&
        receipt.state == Receipt::State::kStored) {
      return true;
    }
  }
  return false;
}

}  // namespace app
