// Placeholder until the configuration loader lands: the built-in defaults only.
#include "cmd/quillpost/config.hpp"

namespace quillpost {

Configuration config;

const std::string_view defaultConfig =
    "[destinations]\n"
    "\n"
    "# Log mails to systemd journal\n"
    "journal_enabled = true\n"
    "\n"
    "# Log mails to Sentry as messages\n"
    "sentry_enabled = false\n"
    "\n"
    "[sentry]\n"
    "dsn = \"\"\n";

void mustInitConfig() {
  config.Destinations.JournalEnabled = true;
  config.Destinations.SentryEnabled = false;
}

}  // namespace quillpost
