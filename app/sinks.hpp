// The dispatch step: how every program hands an entry to its destinations.
// Each destination is a Sink behind one interface (the journal, Sentry, and
// whatever comes next), and each answers for itself: stored, refused with the
// reason, or pending until the run has flushed.
//
//   journal::JournalWriter journal(files);
//   std::vector<std::unique_ptr<app::Sink>> sinks =
//       app::configuredSinks(started.configuration, started.client, journal);
//   app::Dispatched dispatched = app::dispatch(
//       {.message = text, .priority = journal::kPriorityInfo, .fields = fields}, sinks, host);
//   if (dispatched.refusal) ...  // its line is written already
//   ... closing actions ...
//   app::settle(dispatched);
//   bool stored = app::anyStored(dispatched);
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/host.hpp"
#include "config/configuration.hpp"
#include "journal/writer.hpp"
#include "reporting/client.hpp"

namespace app {

// One record, as every sink takes it.
struct Entry {
  std::string_view message;
  int priority = journal::kPriorityInfo;
  const std::map<std::string, std::string>& fields;
  // What Sentry gets: this event (the runner's failure event), or, when
  // empty, `message` as a message event.
  std::optional<nlohmann::json> event = std::nullopt;
};

class Sink;

// A sink's answer for one entry.
struct Receipt {
  enum class State {
    kStored,   // the destination has it
    kRefused,  // it does not: `refusal` says why
    kPending,  // handed on; known only after the flush (settle)
  };
  const Sink* sink = nullptr;
  State state = State::kRefused;
  std::optional<base::Failure> refusal;
  // Sentry's event ID, for a pending event.
  std::string eventId;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // The destination's name: "journal", "sentry".
  virtual std::string_view name() const = 0;

  // Hands `entry` over, without waiting for the network.
  virtual Receipt store(const Entry& entry) = 0;

  // What became of a pending receipt, asked once the run has flushed
  // (`flushed`: everything was dealt with in time). Gives any other receipt
  // back unchanged.
  virtual Receipt settle(Receipt receipt, bool flushed) const {
    static_cast<void>(flushed);
    return receipt;
  }

  // The message of the diagnostic line that a refusal writes at once
  // ("Error sending to journal"), or "" for a sink whose refusals are told
  // only after the flush.
  virtual std::string_view refusalLine() const = 0;
};

// The journal, through `writer`: stored when the journal took the datagram,
// refused with the writer's failure otherwise.
class JournalSink final : public Sink {
 public:
  explicit JournalSink(journal::JournalWriter& writer) : writer_(writer) {}
  std::string_view name() const override { return "journal"; }
  Receipt store(const Entry& entry) override;
  std::string_view refusalLine() const override { return "Error sending to journal"; }

 private:
  journal::JournalWriter& writer_;
};

// Sentry, through the reporting client: the entry's event, or its message as
// a message event, captured and pending until the flush; settled as stored
// when the service took it, refused ("the service did not take the event",
// or "no answer from the service in time" when the flush ran out) otherwise.
class SentrySink final : public Sink {
 public:
  explicit SentrySink(reporting::Client& client) : client_(client) {}
  std::string_view name() const override { return "sentry"; }
  Receipt store(const Entry& entry) override;
  Receipt settle(Receipt receipt, bool flushed) const override;
  std::string_view refusalLine() const override { return ""; }

 private:
  reporting::Client& client_;
};

// The sinks the settings switch on, in the order an entry reaches them:
// Sentry's message event first (when destinations.sentry_enabled), the
// journal second (when destinations.journal_enabled).
std::vector<std::unique_ptr<Sink>> configuredSinks(const config::Configuration& configuration,
                                                   reporting::Client& client,
                                                   journal::JournalWriter& journal);

// What the dispatch step came to.
struct Dispatched {
  // One receipt per sink reached, in order.
  std::vector<Receipt> receipts;
  // The first refusal; the sinks after it were not reached.
  std::optional<base::Failure> refusal;
};

// Hands `entry` to each of `sinks` in order. A sink that refuses writes its
// diagnostic line (its refusalLine with error=the reason) through `host` and
// ends the step.
Dispatched dispatch(const Entry& entry, std::span<const std::unique_ptr<Sink>> sinks,
                    const base::Host& host);

// Settles each pending receipt (after the flush, which said `flushed`).
void settle(Dispatched& dispatched, bool flushed);

// Whether any sink stored the entry (after settle).
bool anyStored(const Dispatched& dispatched);

// Whether the sink named `sinkName` ("journal") stored the entry.
bool storedBy(const Dispatched& dispatched, std::string_view sinkName);

}  // namespace app
