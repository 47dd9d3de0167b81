// The reporting client: quillpost's own Sentry client. The run sequence drives
// it through five calls, all from its one thread: start, recordBreadcrumb,
// captureMessage, recover (a closing action) and flush (the other one).
//
// Those five act on one process-wide Client. Tests make their own Client with
// Client::start and an Environment of their choosing (a transport that
// records, a fixed clock, chosen variables).
//
// Thread safety: a Client's settings never change after its start; its scope
// guards itself with a read/write lock (see scope.hpp); its transport is
// thread-safe by contract (see transport.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/time/time.h>

#include "diag/failure.hpp"
#include "reporting/dsn.hpp"
#include "reporting/event.hpp"
#include "reporting/scope.hpp"
#include "reporting/stack.hpp"
#include "reporting/transport.hpp"

namespace reporting {

struct Options {
  std::string dsn;      // empty: SENTRY_DSN, else no DSN at all
  std::string release;  // the version string
};

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string level;
  std::string message;
  std::map<std::string, std::string> data;
};

// A value of another kind than a Failure or a text, caught by the recover step,
// in its printed form.
struct PrintedValue {
  std::string text;
};

// What the recover step caught: a failure value, a text, or another value.
using Caught = std::variant<diag::Failure, std::string, PrintedValue>;

// What a client takes from the process and the host.
struct Environment {
  std::vector<std::string> variables;   // "NAME=value" each, as in environ
  std::optional<std::string> hostName;  // none when it cannot be read
  unsigned logicalProcessors = 0;
  std::function<std::chrono::system_clock::time_point()> now;
  absl::TimeZone zone;  // of event and breadcrumb timestamps
  SourceTree sources;   // for the program's own stack frames
  // The text of /proc/self/status at capture, for the runtime counters.
  std::function<std::string()> processStatus;
  // Where events go, given the DSN or none. A null result (or no function)
  // means nowhere: the client then builds no events at all, since nothing
  // could see them and resolving a stack trace costs a tenth of a second.
  std::function<std::unique_ptr<Transport>(const std::optional<Dsn>&)> makeTransport;
};

// The process as it is: its environment variables, the host's name and
// processor count read now, the system clock, the local zone, the build's
// source tree, and the real delivery (HTTP with a DSN, none without).
Environment processEnvironment();

class Client {
 public:
  // Starts a client: fixes the settings (DSN from `options`, else SENTRY_DSN;
  // release; environment from SENTRY_ENVIRONMENT; server name), takes the DSN
  // apart, chooses the delivery, reads the SENTRY_TAGS_ variables and makes a
  // scope with a fresh trace identity. Fails with parseDsn's failure,
  // "[Sentry] DsnParseError: <reason>", when the DSN is invalid. Without a DSN
  // nothing is loaded for the network.
  [[nodiscard]] static diag::Result<std::unique_ptr<Client>> start(const Options& options,
                                                                   Environment environment);

  // Adds `crumb`, stamped with the current time, to the scope.
  void recordBreadcrumb(const Breadcrumb& crumb);

  // Captures `text` as a message event of level "info", or the usage-error
  // event when it is empty, and hands it to the transport. Returns its event
  // ID, or "" when the event could not be built (out of memory). Without a
  // transport only the ID is made.
  std::string captureMessage(std::string_view text);

  // Captures `caught` as a failure event of level "fatal". Nothing pending,
  // nothing captured. Returns the event ID, if any. Without a transport only
  // the ID is made.
  std::optional<std::string> recover(const std::optional<Caught>& caught);

  // The transport's flush: true when everything captured before it has been
  // dealt with, false when `timeout` ran out first. True at once without a
  // transport.
  bool flush(std::chrono::milliseconds timeout);

  const EventSettings& settings() const { return settings_; }
  const Scope& scope() const { return scope_; }

 private:
  Client(EventSettings settings, Environment environment, std::unique_ptr<Transport> transport);

  // Fills, scopes, enriches and sanitises `event`, then hands it over.
  std::string capture(nlohmann::json event);
  std::string now() const;

  const EventSettings settings_;
  const Environment environment_;
  Scope scope_;
  const std::unique_ptr<Transport> transport_;  // null: events go nowhere
};

// The five calls of the run sequence, on the process-wide client.

// Starts the process-wide client with processEnvironment(). Fails with
// "[Sentry] DsnParseError: <reason>" when the DSN is invalid; the client then
// stays unstarted. Starting a started client fails with "[Sentry] client
// already started".
[[nodiscard]] diag::Result<void> start(const Options& options);

// Adds `crumb`, stamped with the current time, to the scope (at most 100 kept).
// Does nothing before the start.
void recordBreadcrumb(Breadcrumb crumb);

// Captures `text` as a message event of level "info" (the usage-error event when
// it is empty). Never waits for the network. Returns the event ID ("" before
// the start).
std::string captureMessage(std::string_view text);

// The recover step: captures `caught` as a failure event of level "fatal".
// Nothing pending, nothing captured. Returns the event ID, if any.
std::optional<std::string> recover(const std::optional<Caught>& caught);

// Waits until every event captured so far has been dealt with, at most
// `timeout`. True when all were, false when time ran out; true at once without
// a DSN (or before the start).
bool flush(std::chrono::milliseconds timeout);

}  // namespace reporting
