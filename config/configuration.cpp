/*
 * Holds the built-in configuration text and exposes it as a view of static storage.
 */
#include "config/configuration.hpp"

namespace config {
namespace {

constexpr std::string_view kDefaultConfig =
    "[destinations]\n"
    "\n"
    "# Log mails to systemd journal\n"
    "journal_enabled = true\n"
    "\n"
    "# Log mails to Sentry as messages\n"
    "sentry_enabled = false\n"
    "\n"
    "[sentry]\n"
    "dsn = \"\"\n"
    "environment = \"\"\n";
// An edit that changes the text's length must change this number too.
static_assert(kDefaultConfig.size() == 164);

}  // namespace

const std::string_view defaultConfig = kDefaultConfig;

}  // namespace config
