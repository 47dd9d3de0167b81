/*
 * Builds what a program runs with: the settings, then the version, then the reporting client,
 * which needs both. Under the fatal policy the first failure is returned. Under the other, a
 * failed step adds its message to one text and puts a fallback in place, so that the next step
 * still has a value to work with. The client goes to a process-wide list and is handed out by
 * reference, so a Started doesn't own it.
 */
#include "app/startup.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/version.hpp"
#include "base/field_names.hpp"
#include "config/loader.hpp"
#include "diag/logline.hpp"
#include "transport/delivery.hpp"

namespace app {

config::Configuration builtInDefaults() {
  config::Configuration defaults;
  defaults.destinations.journalEnabled = true;
  defaults.destinations.sentryEnabled = false;
  defaults.sentry.delivery = "auto";
  defaults.forwarder.socket = "/run/quillpost/forwarder.socket";
  // 256 MiB, that is 256 * 1024 * 1024.
  defaults.forwarder.spoolMaxBytes = 268435456;
  // Seven days of 86400 seconds.
  defaults.forwarder.spoolMaxAgeSeconds = 604800;
  return defaults;
}

namespace {

// The client's parts with the transport that sentry.delivery chooses; a
// failed hand-over in mode "forwarder" is a diagnostic line.
reporting::ClientParts deliveryParts(const config::Configuration& configuration,
                                     const base::Host& host) {
  transport::DeliverySettings settings;
  // A mode name that isn't recognised falls back to kAuto and doesn't fail the start.
  settings.mode = transport::deliveryModeNamed(configuration.sentry.delivery)
                      .value_or(transport::DeliveryMode::kAuto);
  settings.socketPath = configuration.forwarder.socket;
  // The line needs the clock and the zone only: the environment's copy would
  // cost each start more than the rest of this step.
  base::Host lineHost;
  lineHost.clock = host.clock;
  lineHost.localZone = host.localZone;
  // The callback holds its own host because the settings are copied into makeTransport, which
  // outlives this function's locals.
  settings.onHandoverFailure = [lineHost = std::move(lineHost)](const base::Failure& failure) {
    diag::writeDiagnosticLine(lineHost, "Error handing over to the forwarder",
                              {{"error", failure.message()}});
  };
  reporting::ClientParts parts;
  parts.makeTransport = [settings](
                            const std::optional<transport::Dsn>& dsn,
                            const base::Host& runHost) -> std::unique_ptr<transport::Transport> {
    if (!dsn) return nullptr;
    return transport::makeDeliveryTransport(*dsn, runHost, settings);
  };
  return parts;
}

}  // namespace

reporting::Client& keepForProcess(std::unique_ptr<reporting::Client> client) {
  // Neither the list nor its clients are ever destroyed.
  static std::mutex* const kGuard = new std::mutex;
  static std::vector<reporting::Client*>* const kKept = new std::vector<reporting::Client*>;
  // Held until the return value has been read, so that a client added by another thread can't be
  // the one back() finds.
  const std::lock_guard<std::mutex> lock(*kGuard);
  kKept->push_back(client.release());
  return *kKept->back();
}

base::Result<Started> startUp(StartupPolicy policy, const base::Host& host,
                              const base::FileSystem& files, std::string_view environment) {
  const bool goOn = policy == StartupPolicy::kBuiltInDefaults;
  std::string failures;
  // Joins messages in the order they occur, so two failures read "first; second". An empty `line`
  // records the failure without printing it.
  const auto goOnWithout = [&](const base::Failure& failure, std::string_view line) {
    if (!line.empty()) diag::writeDiagnosticLine(host, line, {{"error", failure.message()}});
    failures += (failures.empty() ? "" : "; ") + failure.message();
  };

  std::expected<config::Configuration, config::LoadFailure> loaded =
      config::loadConfiguration(config::defaultConfig, host, files);
  if (!loaded) {
    const std::optional<std::string>& path = loaded.error().filePath;
    if (path) {
      // Written under both policies, before the choice between them. That is why goOnWithout gets
      // an empty line when there is a path: the failure would otherwise be printed twice.
      diag::writeDiagnosticLine(host, "Error reading configuration file",
                                {{"path", *path}, {"error", loaded.error().failure.message()}});
    }
    if (!goOn) return std::unexpected(loaded.error().failure);
    goOnWithout(loaded.error().failure, path ? "" : "Error loading configuration");
    // Replaces the error that `path` refers to, so this must stay the last step of the block.
    loaded = builtInDefaults();
  }
  config::Configuration configuration = std::move(*loaded);

  base::Result<std::string> version = programVersion();
  if (!version) {
    if (!goOn) return std::unexpected(version.error());
    goOnWithout(version.error(), "Error reading version");
    version = std::string();
  }

  // Worked out before the first attempt and kept apart from the configuration: the second attempt
  // still uses the loaded setting after the configuration has been reset to the defaults.
  const std::string sentryEnvironment =
      environment.empty() ? configuration.sentry.environment : std::string(environment);
  base::Result<std::unique_ptr<reporting::Client>> client = reporting::Client::start(
      {.dsn = configuration.sentry.dsn, .release = *version, .environment = sentryEnvironment},
      host, files, deliveryParts(configuration, host));
  if (!client) {
    const base::Failure failure = base::Failure::wrap("sentry.init: ", client.error());
    if (!goOn) return std::unexpected(failure);
    goOnWithout(failure, "Error starting Sentry");
    // The built-in defaults have no DSN, with which the client starts inert;
    // SENTRY_DSN may be the bad one.
    configuration = builtInDefaults();
    // The variable is erased from a copy, so the caller's environment stays as it was.
    base::Host withoutDsn = host;
    withoutDsn.environment.erase("SENTRY_DSN");
    client =
        reporting::Client::start({.dsn = "", .release = *version, .environment = sentryEnvironment},
                                 withoutDsn, files, deliveryParts(configuration, host));
    // Reports the first attempt's failure, not that of the attempt without a DSN.
    if (!client) return std::unexpected(failure);
  }
  return Started{.configuration = std::move(configuration),
                 .version = std::move(*version),
                 .client = keepForProcess(std::move(*client)),
                 .failures = std::move(failures)};
}

std::map<std::string, std::string> sharedFields(const Started& started) {
  std::map<std::string, std::string> fields;
  fields.emplace(base::field::kVersion, started.version);
  // Left out, not empty, after a start without failures, so the field's presence alone marks an
  // affected run.
  if (!started.failures.empty()) fields.emplace(base::field::kStartupError, started.failures);
  return fields;
}

}  // namespace app
