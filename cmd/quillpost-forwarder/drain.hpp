// The drain: the one thread that sends the spool's envelopes to the service,
// oldest first, and removes each once the service has answered it.
//
// The rules, per DSN:
//   - a 2xx answer removes the envelope;
//   - no answer (name lookup, connection, TLS, the time limit) or a 5xx
//     keeps it, and the DSN waits retryDelay before its next try, so that
//     its envelopes keep their order (a monitor's in_progress before its ok);
//   - 429, Retry-After and X-Sentry-Rate-Limits limit the DSN's categories
//     (transport::RateLimits): an envelope whose items are limited waits in
//     the spool until the limit passes, and the others go on;
//   - any other answer (4xx) removes the envelope with a journal line naming
//     it, as does an envelope that cannot be read or that outlived the
//     spool's maximum age.
// The DSN becoming unreachable, and the envelopes delivered once it is back,
// are journal lines too (Notify).
//
// Ownership and threads. The drain owns its senders (one libcurl sender per
// service endpoint, kept between requests) and its per-DSN state; both are
// used by its thread alone, or by the caller of runOnce when no thread was
// started (tests). status() may be called from any thread: the statuses are
// guarded by statusMutex_. The spool is the caller's and outlives the drain.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "base/host.hpp"
#include "cmd/quillpost-forwarder/spool.hpp"
#include "transport/dsn.hpp"
#include "transport/http.hpp"
#include "transport/rate_limit.hpp"

namespace forwarder {

// How long a DSN waits after its `failures`-th failure in a row (1 or more):
// 1 s doubled each time up to 5 minutes, of which a random half is taken
// away (`random` in [0, 1)), so that many forwarders after one outage do not
// all come back at once.
absl::Duration retryDelay(int failures, double random);

// What the drain reads of a stored envelope: its header, and for each item
// its type and the rate-limit category it counts against.
struct StoredEnvelope {
  nlohmann::json header;
  std::vector<std::string> itemTypes;
  std::vector<std::string> categories;
  std::string description;  // "event ID", "check-in ID of monitor SLUG", or "envelope"
};

// Takes `bytes` apart as an envelope (transport/envelope.cpp's format). Fails
// with "envelope: unreadable header", "envelope: unreadable item header" or
// "envelope: item longer than the envelope".
[[nodiscard]] base::Result<StoredEnvelope> readStoredEnvelope(std::string_view bytes);

// `bytes` with the header's sent_at replaced by `now`, so that the service
// does not take the time in the spool for a skewed clock.
[[nodiscard]] base::Result<std::string> restamped(std::string_view bytes, absl::Time now);

// A journal line of the forwarder: its message and fields.
using Notify =
    std::function<void(std::string_view message, const std::map<std::string, std::string>& fields)>;

// The DSN's endpoint as lines and the status show it, with no key:
// "https://sentry.example.com:443/42".
std::string endpointOf(const transport::Dsn& dsn);

// What the status shows of one DSN.
struct DsnStatus {
  std::string endpoint;
  std::optional<absl::Time> lastSuccess;
  std::optional<absl::Time> lastFailure;
  std::string lastFailureReason;
  std::optional<absl::Time> unreachableSince;
};

// The status file's first line: the spool as the last pass left it, which
// quillpost-status --watch reads for the age of the oldest envelope:
//   spool depth=N bytes=B oldest-received=TIME
// ("-" for an empty spool).
std::string spoolLine(const SpoolSummary& summary);

// The status of each DSN as the status file holds it, one line each:
//   ENDPOINT last-success=TIME last-failure=TIME unreachable-since=TIME reason=TEXT
// ("-" for a time that never was; the reason quoted as base::quoteIfNeeded
// does).
std::string statusLines(const std::vector<DsnStatus>& statuses);

struct DrainParts {
  // Makes the sender for one endpoint; the real one is libcurl's.
  std::function<std::unique_ptr<transport::HttpSender>(const transport::Dsn&)> makeSender;
  base::Clock clock;
  std::function<double()> random;  // in [0, 1)
  Notify notify;
  // Where the DSNs' status is kept for the status command (status.hpp), or
  // "" for nowhere. Replaced whole (a temporary file renamed) after each pass
  // that changed it.
  std::string statusFile;
};

class Drain {
 public:
  Drain(Spool& spool, DrainParts parts);
  ~Drain();  // stops the thread, if started
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Starts the thread, which calls runOnce and sleeps until the time it
  // returns or until an envelope arrives. False when it could not start.
  bool start();
  // Stops the thread after the request in flight.
  void stop();

  // One pass over the spool: sends what may be sent now, in order. Returns
  // the time of the next pass that has work (a retry, a limit's end, the
  // next expiry), at most a minute ahead.
  absl::Time runOnce();

  std::vector<DsnStatus> status() const;

 private:
  struct DsnState {
    std::optional<transport::Dsn> dsn;  // nullopt: it does not parse
    std::unique_ptr<transport::RateLimits> limits;
    int failures = 0;  // in a row
    absl::Time retryAt = absl::InfinitePast();
    std::uint64_t deliveredSinceOutage = 0;
  };
  enum class Outcome { kDelivered, kDropped, kKept, kWaiting };

  DsnState& stateFor(const std::string& dsnText);
  Outcome deliver(const SpoolItem& item, DsnState& state, absl::Time now);
  transport::HttpSender& senderFor(const transport::Dsn& dsn);
  void drop(const SpoolItem& item, std::string_view why, std::string_view description);
  void noteSuccess(const std::string& dsnText, DsnState& state, absl::Time now);
  void noteFailure(const std::string& dsnText, DsnState& state, absl::Time now,
                   const std::string& reason);
  void noteRecoveries();
  std::string endpointFor(const std::string& dsnText) const;
  // Writes status() to parts_.statusFile when it changed since the last write.
  void publishStatus();
  void run();

  Spool& spool_;
  const DrainParts parts_;
  std::map<std::string, DsnState> states_;  // drain thread only; by DSN text
  std::map<std::string, std::unique_ptr<transport::HttpSender>> senders_;  // drain thread only
  // Drain thread only: the categories of the envelopes found limited, by
  // sequence number, until they are sent or dropped.
  std::map<std::uint64_t, std::vector<std::string>> categoriesSeen_;
  bool unsynced_ = false;  // drain thread only: items removed since the removals were last synced

  mutable std::mutex statusMutex_;
  std::map<std::string, DsnStatus> statuses_;  // guarded by statusMutex_; by DSN text
  std::string published_;                      // drain thread only; the status file's text

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace forwarder
