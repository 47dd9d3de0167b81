// The settings of a run: built-in defaults, at most one TOML file, environment
// overrides.
#pragma once

#include <string>
#include <string_view>

namespace quillpost {

struct Configuration {
  struct DestinationsTable {
    bool JournalEnabled = false;  // destinations.journal_enabled
    bool SentryEnabled = false;   // destinations.sentry_enabled
  } Destinations;
  struct SentryTable {
    std::string DSN;  // sentry.dsn
  } Sentry;
};

// The process-wide settings: written once by mustInitConfig, only read after.
extern Configuration config;

// The built-in default configuration text.
extern const std::string_view defaultConfig;

// Fills `config`. On any failure it writes what the failure calls for and ends
// the run with a fatal stop; it returns only with `config` filled.
void mustInitConfig();

}  // namespace quillpost
