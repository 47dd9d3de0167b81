// Start-up, written once for every program: the settings, the version and
// the reporting client, with what a failure among them does stated as a
// value.
//
//   base::Result<app::Started> started =
//       app::startUp(app::StartupPolicy::kBuiltInDefaults, host, files);
//   if (!started) diag::fatalStop(started.error());
//
// quillpost under its own name stops (the fatal stop, exit status 2, before
// standard input is read). The sendmail front end, the job runner and the
// unit reporter must never lose what they were given over a broken setting:
// each failure is a diagnostic line, and the run goes on with the built-in
// defaults (the journal on, Sentry off, no DSN), the failures kept for the
// entry's QUILLPOST_STARTUP_ERROR.
#pragma once

#include <map>
#include <string>

#include "base/failure.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "config/configuration.hpp"
#include "reporting/client.hpp"

namespace app {

enum class StartupPolicy {
  kFatalStop,        // a failure is returned, for main's fatal stop
  kBuiltInDefaults,  // a failure is a diagnostic line; the built-in defaults serve
};

// What a started program runs with.
struct Started {
  config::Configuration configuration;
  std::string version;  // "" when the build has no version record (kBuiltInDefaults)
  // Started once and never destroyed (see keepForProcess).
  reporting::Client& client;
  // The start-up failures the run went on without, "; " between them; empty
  // when there were none.
  std::string failures;
};

// The settings that config::defaultConfig sets: the journal on, Sentry off,
// no DSN.
config::Configuration builtInDefaults();

// Loads the settings, reads the version record and starts the reporting
// client, in that order. With kFatalStop, fails with the first failure:
//   the configuration's (after the line "Error reading configuration file"
//     path=... error=... when the chosen file could not be read or parsed);
//   "unable to read debug info" for a build without a version record;
//   "sentry.init: " + the client's failure, for an invalid DSN.
// With kBuiltInDefaults it writes instead "Error reading configuration file"
// (with the file's path) or "Error loading configuration", "Error reading
// version" and "Error starting Sentry" (error="sentry.init: ..."), and goes
// on: with the built-in defaults for the settings, "" for the version, and,
// when the DSN was the trouble, the built-in defaults and a client without
// any DSN (SENTRY_DSN left out). Fails then only when even that client cannot
// start.
//
// Sentry's environment is `environment` (the job runner's --environment)
// when it is not empty, else the setting sentry.environment, else
// SENTRY_ENVIRONMENT.
[[nodiscard]] base::Result<Started> startUp(StartupPolicy policy, const base::Host& host,
                                            const base::FileSystem& files,
                                            std::string_view environment = {});

// The fields every entry of a started program carries: QUILLPOST_VERSION,
// and QUILLPOST_STARTUP_ERROR when start-up went on without something.
std::map<std::string, std::string> sharedFields(const Started& started);

// Holds `client` until the process ends and returns it. It is never
// destroyed, on purpose: the process may exit while the send worker still has
// a request in flight, and no destructor may race with that worker or wait
// for it. Held by a static, so that leak checkers see it kept rather than
// lost.
reporting::Client& keepForProcess(std::unique_ptr<reporting::Client> client);

}  // namespace app
