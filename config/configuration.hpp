// The settings of a run and their built-in defaults. config/loader.hpp fills a
// Configuration from the defaults, at most one file and the environment.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Every field starts zeroed: a key that resolves to nothing leaves it so.
struct Configuration {
  struct Destinations {
    bool journalEnabled = false;  // destinations.journal_enabled
    bool sentryEnabled = false;   // destinations.sentry_enabled
  } destinations;
  struct Sentry {
    std::string dsn;          // sentry.dsn
    std::string environment;  // sentry.environment
  } sentry;
};

// The built-in default configuration text: the journal on, Sentry off, no DSN,
// no environment.
extern const std::string_view defaultConfig;

}  // namespace config
