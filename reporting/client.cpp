#include "reporting/client.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "diag/logline.hpp"
#include "reporting/event_contexts.hpp"
#include "reporting/event_ids.hpp"
#include "reporting/modules.hpp"
#include "reporting/utf8.hpp"

extern char** environ;

namespace reporting {
namespace {

// The value of the first variable called `name`, as getenv would find it.
std::optional<std::string> lookup(const std::vector<std::string>& variables, std::string_view name) {
  for (std::string_view variable : variables) {
    if (variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=') {
      return std::string(variable.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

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

// The process-wide client. Made by start and never destroyed, on purpose:
// main returns right after the flush while the delivery worker may still have
// a request in flight, and a static destructor must neither race with that
// worker nor wait for it.
std::atomic<Client*> processClient{nullptr};

}  // namespace

Environment processEnvironment() {
  Environment environment;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    environment.variables.emplace_back(*variable);
  }
  environment.hostName = readHostName();
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  environment.logicalProcessors = processors > 0 ? static_cast<unsigned>(processors) : 1;
  environment.now = [] { return std::chrono::system_clock::now(); };
  environment.zone = diag::diagnosticZone();
  environment.sources = programSourceTree();
  environment.processStatus = readProcessStatus;
  // Without a DSN nothing is loaded for the network and no event is built.
  environment.makeTransport = [](const std::optional<Dsn>& dsn) -> std::unique_ptr<Transport> {
    if (dsn) return makeHttpTransport(*dsn);
    return nullptr;
  };
  return environment;
}

diag::Result<std::unique_ptr<Client>> Client::start(const Options& options,
                                                    Environment environment) {
  std::string dsnText = options.dsn;
  if (dsnText.empty()) dsnText = lookup(environment.variables, "SENTRY_DSN").value_or("");

  std::optional<Dsn> dsn;
  if (!dsnText.empty()) {
    diag::Result<Dsn> parsed = parseDsn(dsnText);
    if (!parsed) return std::unexpected(parsed.error());
    dsn = std::move(*parsed);
  }

  EventSettings settings;
  settings.release = options.release;
  settings.environment = lookup(environment.variables, "SENTRY_ENVIRONMENT");
  if (settings.environment && settings.environment->empty()) settings.environment.reset();
  settings.serverName = environment.hostName;
  settings.tags = tagsFromEnvironment(environment.variables);
  settings.logicalProcessors = environment.logicalProcessors;

  std::unique_ptr<Transport> transport;
  if (environment.makeTransport) transport = environment.makeTransport(dsn);
  return std::unique_ptr<Client>(
      new Client(std::move(settings), std::move(environment), std::move(transport)));
}

Client::Client(EventSettings settings, Environment environment,
               std::unique_ptr<Transport> transport)
    : settings_(std::move(settings)),
      environment_(std::move(environment)),
      scope_(Scope::withFreshTraceIdentity()),
      transport_(std::move(transport)) {}

std::string Client::now() const {
  const auto when = environment_.now ? environment_.now() : std::chrono::system_clock::now();
  return formatTimestamp(when, environment_.zone);
}

void Client::recordBreadcrumb(const Breadcrumb& crumb) {
  try {
    scope_.addBreadcrumb(breadcrumbJson(crumb, now()));
  } catch (...) {
    // Out of memory: the breadcrumb is lost, the run goes on.
  }
}

std::string Client::captureMessage(std::string_view text) {
  try {
    if (!transport_) return newEventId();
    if (text.empty()) return capture(usageErrorEvent(currentStacktrace(environment_.sources)));
    return capture(messageEvent(text));
  } catch (...) {
    // Building the event ran out of memory (a huge body): nothing is sent,
    // and the run must not end over it.
    return "";
  }
}

std::optional<std::string> Client::recover(const std::optional<Caught>& caught) {
  if (!caught) return std::nullopt;
  try {
    if (!transport_) return newEventId();
    if (const auto* failure = std::get_if<diag::Failure>(&*caught)) {
      return capture(failureEvent(*failure, currentStacktrace(environment_.sources)));
    }
    if (const auto* text = std::get_if<std::string>(&*caught)) {
      return capture(textFailureEvent(*text));
    }
    return capture(textFailureEvent(std::get<PrintedValue>(*caught).text));
  } catch (...) {
    return std::nullopt;
  }
}

bool Client::flush(std::chrono::milliseconds timeout) {
  if (!transport_) return true;
  try {
    return transport_->flush(timeout);
  } catch (...) {
    return false;
  }
}

std::string Client::capture(nlohmann::json event) {
  std::string eventId = newEventId();
  fillEvent(event, settings_, eventId, now());
  scope_.applyTo(event);
  const std::string status = environment_.processStatus ? environment_.processStatus() : "";
  enrichEvent(event, settings_, builtInModules(settings_.release), runtimeContext(status));
  // Last, so that nothing added on the way can bring invalid UTF-8 back.
  sanitizeUtf8(event);
  transport_->send(std::move(event));
  return eventId;
}

diag::Result<void> start(const Options& options) {
  if (processClient.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(diag::Failure("[Sentry] client already started"));
  }
  try {
    diag::Result<std::unique_ptr<Client>> client = Client::start(options, processEnvironment());
    if (!client) return std::unexpected(client.error());
    processClient.store(client->release(), std::memory_order_release);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(diag::Failure(std::string("[Sentry] ") + e.what()));
  } catch (...) {
    return std::unexpected(diag::Failure("[Sentry] unknown error"));
  }
}

void recordBreadcrumb(Breadcrumb crumb) {
  if (Client* client = processClient.load(std::memory_order_acquire)) {
    client->recordBreadcrumb(crumb);
  }
}

std::string captureMessage(std::string_view text) {
  Client* client = processClient.load(std::memory_order_acquire);
  return client != nullptr ? client->captureMessage(text) : "";
}

std::optional<std::string> recover(const std::optional<Caught>& caught) {
  Client* client = processClient.load(std::memory_order_acquire);
  return client != nullptr ? client->recover(caught) : std::nullopt;
}

bool flush(std::chrono::milliseconds timeout) {
  Client* client = processClient.load(std::memory_order_acquire);
  return client != nullptr ? client->flush(timeout) : true;
}

}  // namespace reporting
