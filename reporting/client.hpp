// The reporting client: quillpost's own Sentry client. The run drives it
// through five calls, all from its one thread: start, recordBreadcrumb,
// captureMessage, recover (a closing action) and flush (the other one).
//
//   base::Result<std::unique_ptr<Client>> client =
//       Client::start({.dsn = configuration.sentry.dsn, .release = version, .environment = ""},
//                     host, files);
//   (*client)->recordBreadcrumb({...});
//   (*client)->captureMessage(text);
//   (*client)->recover(caught);
//   (*client)->flush(std::chrono::seconds(10));
//
// The job runner (cmd/quillpost-run) uses start and flush too, and in between
// captureCheckIn for the start and the end of its job and captureEvent for a
// failed job.
//
// Events and check-ins are built here, each into an envelope of its own with
// its rate-limit category, and handed down to a transport::Transport; the transport never
// calls back.
//
// Thread safety: a Client's settings never change after its start; its scope
// guards itself with a read/write lock (see scope.hpp); its transport is
// thread-safe by contract (see transport/transport.hpp).
#pragma once

#include <absl/time/time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/failure.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "reporting/check_in.hpp"
#include "reporting/event.hpp"
#include "reporting/event_contexts.hpp"
#include "reporting/scope.hpp"
#include "reporting/stack.hpp"
#include "transport/dsn.hpp"
#include "transport/transport.hpp"

namespace reporting {

struct Options {
  std::string dsn;      // empty: SENTRY_DSN, else no DSN at all
  std::string release;  // the version string
  // Sentry's environment ("production"); empty: SENTRY_ENVIRONMENT, else none.
  std::string environment;
};

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string level;
  std::string message;
  std::map<std::string, std::string> data;
};

// An exception caught by the run, in its printed form: its type and what() in
// source-literal form.
struct PrintedValue {
  std::string text;
};

// What the recover step caught: a failure value, or an exception.
using Caught = std::variant<base::Failure, PrintedValue>;

// Makes the transport events go to, given the DSN or none. A null result means
// nowhere: the client then builds no events at all, since nothing could see
// them and resolving a stack trace costs time and memory.
using TransportMaker = std::function<std::unique_ptr<transport::Transport>(
    const std::optional<transport::Dsn>& dsn, const base::Host& host)>;

// The real transport: to the service over HTTP(S) with a DSN, nowhere without.
std::unique_ptr<transport::Transport> serviceTransport(const std::optional<transport::Dsn>& dsn,
                                                       const base::Host& host);

// What the client uses besides the host and the files; tests pass their own.
struct ClientParts {
  TransportMaker makeTransport = serviceTransport;
  SourceTree sources = programSourceTree();  // for the program's own stack frames
  // The text of /proc/self/status at capture, for the runtime counters.
  std::function<std::string()> processStatus = readProcessStatus;
};

class Client {
 public:
  // Starts a client: fixes the settings (DSN from `options`, else SENTRY_DSN;
  // release; environment from `options`, else SENTRY_ENVIRONMENT; server name and processors
  // from `host`), takes the DSN apart, chooses the transport, reads the
  // SENTRY_TAGS_ variables and makes a scope with a fresh trace identity.
  // Keeps copies of what it needs of `host` (clock, zone), not `host` itself;
  // reads the program's debug information and source lines for stack traces
  // through `files`, which must outlive the client.
  // Fails with parseDsn's failure, "[Sentry] DsnParseError: <reason>", when the
  // DSN is invalid. Without a DSN nothing is loaded for the network.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> start(const Options& options,
                                                                   const base::Host& host,
                                                                   const base::FileSystem& files,
                                                                   ClientParts parts = {});

  // Adds `crumb`, stamped with the current time, to the scope (at most 100
  // kept). When memory runs out the breadcrumb is lost.
  void recordBreadcrumb(const Breadcrumb& crumb);

  // Captures `text` as a message event of level "info", or the usage-error
  // event when it is empty, and hands it to the transport without waiting for
  // the network. Returns its event ID; without a transport only the ID is made.
  // When memory runs out building the event, nothing is sent and "" returned.
  std::string captureMessage(std::string_view text);

  // The recover step: captures `caught` as a failure event of level "fatal".
  // Nothing pending, nothing captured. Returns the event ID, if any; without a
  // transport only the ID is made. When memory runs out building the event,
  // nothing is sent and nullopt returned.
  std::optional<std::string> recover(const std::optional<Caught>& caught);

  // Captures `event` (an event payload the caller built: level, message,
  // extra, tags...) as the other captures do: fills what it lacks, applies the
  // scope (so it shares the run's trace ID), enriches and hands it over
  // without waiting for the network. Returns its event ID; without a transport
  // only the ID is made. When memory runs out, nothing is sent and "" returned.
  std::string captureEvent(nlohmann::json event);

  // Hands the check-in `checkIn` (checkInPayload, with the scope's trace ID)
  // to the transport in an envelope of its own, rate-limit category
  // "monitor", without waiting for the network. Without a transport nothing
  // is built. When memory runs out the check-in is lost.
  void captureCheckIn(const CheckIn& checkIn);

  // The transport's flush: true when everything captured before it has been
  // dealt with, false when `timeout` ran out first. True at once without a
  // transport.
  bool flush(std::chrono::milliseconds timeout);

  // Whether the service took the event `eventId` (an ID captureMessage or
  // recover returned): answered its request with a success status. False
  // without a transport, and while the event is still on its way.
  bool wasAccepted(const std::string& eventId) const;

  // Whether captures go anywhere: true when a DSN gave the client a transport.
  bool delivers() const { return transport_ != nullptr; }

  const EventSettings& settings() const { return settings_; }
  const Scope& scope() const { return scope_; }

 private:
  Client(EventSettings settings, std::optional<transport::Dsn> dsn, const base::Host& host,
         const base::FileSystem& files, ClientParts parts,
         std::unique_ptr<transport::Transport> transport);

  // Fills, scopes, enriches and sanitises `event`, then hands it over.
  std::string capture(nlohmann::json event);
  std::string now() const;

  const EventSettings settings_;
  const std::optional<transport::Dsn> dsn_;  // named in every envelope's header
  const base::Clock clock_;
  const absl::TimeZone zone_;  // of event and breadcrumb timestamps
  const base::FileSystem& files_;
  const ClientParts parts_;
  Scope scope_;
  const std::unique_ptr<transport::Transport> transport_;  // null: events go nowhere
};

}  // namespace reporting
