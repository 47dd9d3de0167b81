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
    "environment = \"\"\n"
    "delivery = \"auto\"\n"
    "\n"
    "[forwarder]\n"
    "socket = \"/run/quillpost/forwarder.socket\"\n"
    "allow_user_dsns = false\n"
    "spool_max_bytes = 268435456\n"
    "spool_max_age = 604800\n";
static_assert(kDefaultConfig.size() == 313);

}  // namespace

const std::string_view defaultConfig = kDefaultConfig;

}  // namespace config
