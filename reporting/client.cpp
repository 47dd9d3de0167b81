/*
 * Turns what a run reports into envelopes and hands them to one transport. start settles the DSN,
 * settings and transport once; after that, breadcrumbs collect in the scope, and capture merges
 * the scope into each event, so a breadcrumb must be recorded before the event that should show
 * it. Messages, recovered failures and caller-built events all pass through capture, while
 * check-ins build their own payload and share only the settings, DSN and trace ID. A null
 * transport short-circuits captures before any payload is built, and running out of memory costs
 * the report, not the run.
 */
#include "reporting/client.hpp"

#include <new>
#include <utility>

#include "base/time_text.hpp"
#include "reporting/event_contexts.hpp"
#include "reporting/event_ids.hpp"
#include "reporting/modules.hpp"
#include "reporting/utf8.hpp"
#include "transport/http_transport.hpp"

namespace reporting {
namespace {

// Writes only the fields that are filled, next to the timestamp, which is always there. The text
// is sanitised here, before the crumb enters the scope, so what the scope stores has already been
// through sanitizeUtf8.
nlohmann::json breadcrumbJson(const Breadcrumb& crumb, std::string timestamp) {
  nlohmann::json out = {{"timestamp", std::move(timestamp)}};
  if (!crumb.type.empty()) out["type"] = crumb.type;
  if (!crumb.category.empty()) out["category"] = crumb.category;
  if (!crumb.level.empty()) out["level"] = crumb.level;
  if (!crumb.message.empty()) out["message"] = crumb.message;
  if (!crumb.data.empty()) out["data"] = crumb.data;
  sanitizeUtf8(out);
  return out;
}

}  // namespace

std::unique_ptr<transport::Transport> serviceTransport(const std::optional<transport::Dsn>& dsn,
                                                       const base::Host& host) {
  if (!dsn) return nullptr;
  return transport::makeHttpTransport(*dsn, host);
}

base::Result<std::unique_ptr<Client>> Client::start(const Options& options, const base::Host& host,
                                                    const base::FileSystem& files,
                                                    ClientParts parts) {
  std::string dsnText = options.dsn;
  // An unset variable and an empty one end the same way: dsnText stays empty, nothing is parsed
  // and dsn remains nullopt, which is not a failure.
  if (dsnText.empty()) dsnText = host.variable("SENTRY_DSN").value_or("");

  std::optional<transport::Dsn> dsn;
  if (!dsnText.empty()) {
    base::Result<transport::Dsn> parsed = transport::parseDsn(dsnText);
    // An invalid DSN ends the start here, before any transport is made.
    if (!parsed) return std::unexpected(parsed.error());
    dsn = std::move(*parsed);
  }

  EventSettings settings;
  settings.release = options.release;
  if (!options.environment.empty()) {
    settings.environment = options.environment;
  } else if (std::optional<std::string_view> environment =
                 host.nonEmptyVariable("SENTRY_ENVIRONMENT")) {
    settings.environment = std::string(*environment);
  }
  settings.serverName = host.hostName;
  settings.tags = tagsFromEnvironment(host.environment);
  settings.logicalProcessors = host.processorCount;

  std::unique_ptr<transport::Transport> transport;
  // This has to come before the return below, which moves both dsn and parts away. An empty
  // makeTransport leaves the transport null, just as a maker that returns null does.
  if (parts.makeTransport) transport = parts.makeTransport(dsn, host);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(new Client(std::move(settings), std::move(dsn), host, files,
                                            std::move(parts), std::move(transport)));
}

Client::Client(EventSettings settings, std::optional<transport::Dsn> dsn, const base::Host& host,
               const base::FileSystem& files, ClientParts parts,
               std::unique_ptr<transport::Transport> transport)
    : settings_(std::move(settings)),
      dsn_(std::move(dsn)),
      clock_(host.clock),
      zone_(host.localZone),
      files_(files),
      parts_(std::move(parts)),
      scope_(Scope::withFreshTraceIdentity()),
      transport_(std::move(transport)) {}

std::string Client::now() const {
  return base::formatRfc3339(clock_(), zone_, base::Fraction::kShortest);
}

void Client::recordBreadcrumb(const Breadcrumb& crumb) {
  try {
    scope_.addBreadcrumb(breadcrumbJson(crumb, now()));
  } catch (const std::bad_alloc&) {
    // The breadcrumb is lost; the run goes on without it.
  }
}

std::string Client::captureMessage(std::string_view text) {
  if (!transport_) return newEventId();
  try {
    // Only the usage error is given a stack trace; a message event is built from its text alone,
    // without the cost of resolving one.
    if (text.empty()) return capture(usageErrorEvent(currentStacktrace(parts_.sources, files_)));
    return capture(messageEvent(text));
  } catch (const std::bad_alloc&) {
    // A huge body: the event is dropped, and the run must not end over it.
    return "";
  }
}

std::optional<std::string> Client::recover(const std::optional<Caught>& caught) {
  if (!caught) return std::nullopt;
  if (!transport_) return newEventId();
  try {
    // A failure gets the stack as it stands in this call. A printed exception carries nothing but
    // its text, so no trace is resolved for it.
    if (const auto* failure = std::get_if<base::Failure>(&*caught)) {
      return capture(failureEvent(*failure, currentStacktrace(parts_.sources, files_)));
    }
    return capture(textFailureEvent(std::get<PrintedValue>(*caught).text));
  } catch (const std::bad_alloc&) {
    // The event is dropped, as any event the transport cannot take.
    return std::nullopt;
  }
}

std::string Client::captureEvent(nlohmann::json event) {
  if (!transport_) return newEventId();
  try {
    return capture(std::move(event));
  } catch (const std::bad_alloc&) {
    return "";
  }
}

void Client::captureCheckIn(const CheckIn& checkIn) {
  if (!transport_) return;
  try {
    // The scope's trace ID is the link between this check-in and the events of the same client.
    // fillEvent and enrichEvent play no part here: release and environment come from
    // checkInPayload.
    nlohmann::json payload = checkInPayload(checkIn, settings_, scope_.traceId());
    // Has to precede the envelope, which takes the payload over. By default nlohmann's dump throws
    // a type_error on invalid UTF-8, and the handler below catches only bad_alloc.
    sanitizeUtf8(payload);
    base::Result<transport::Envelope> envelope =
        transport::itemEnvelope(std::move(payload), transport::kCheckInItem,
                                transport::kMonitorCategory, dsn_ ? &*dsn_ : nullptr);
    if (envelope) transport_->send(std::move(*envelope));
  } catch (const std::bad_alloc&) {
    // The check-in is lost; the job's outcome does not depend on it.
  }
}

bool Client::flush(std::chrono::milliseconds timeout) {
  // Without a transport nothing was ever queued, so there is nothing to wait for.
  if (!transport_) return true;
  return transport_->flush(timeout);
}

bool Client::wasAccepted(const std::string& eventId) const {
  // captureMessage and captureEvent return an empty ID when memory runs out; no event was sent
  // under it, so the transport is not asked.
  return transport_ != nullptr && !eventId.empty() && transport_->wasAccepted(eventId);
}

// The common path of all events. It may throw bad_alloc, which each public caller catches and
// turns into its own empty result. The ID is made first because fillEvent needs it and the caller
// gets it back.
std::string Client::capture(nlohmann::json event) {
  std::string eventId = newEventId();
  fillEvent(event, settings_, eventId, now());
  scope_.applyTo(event);
  // Read anew for each event, so the runtime context reflects the process at the time of capture;
  // without a reader the text is empty.
  const std::string status = parts_.processStatus ? parts_.processStatus() : "";
  enrichEvent(event, settings_, builtInModules(settings_.release), runtimeContext(status));
  // Last, so that nothing added on the way can bring invalid UTF-8 back.
  sanitizeUtf8(event);
  base::Result<transport::Envelope> envelope = transport::itemEnvelope(
      std::move(event), transport::kEventItem, transport::kErrorCategory, dsn_ ? &*dsn_ : nullptr);
  // The ID is returned whether or not an envelope could be made, so it identifies the event but
  // does not prove delivery; wasAccepted answers that.
  if (envelope) transport_->send(std::move(*envelope));
  return eventId;
}

}  // namespace reporting
