// The settings of a run and their built-in defaults. config/loader.hpp fills a
// Configuration from the defaults, at most one file and the environment.
#pragma once

#include <cstdint>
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
    // sentry.delivery: "auto" (or empty), "direct" or "forwarder"; decoding
    // refuses any other text.
    std::string delivery;
  } sentry;
  struct Forwarder {
    std::string socket;                    // forwarder.socket: where senders hand envelopes over
    bool allowUserDsns = false;            // forwarder.allow_user_dsns
    std::uint64_t spoolMaxBytes = 0;       // forwarder.spool_max_bytes; 0: its built-in bound
    std::uint64_t spoolMaxAgeSeconds = 0;  // forwarder.spool_max_age; 0: its built-in bound
  } forwarder;
};

// The built-in default configuration text: the journal on, Sentry off, no DSN,
// no environment, delivery "auto", the forwarder's socket and spool bounds.
extern const std::string_view defaultConfig;

}  // namespace config
