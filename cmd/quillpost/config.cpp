/*
 * Hands the built-in text and the host's environment and files to loadConfiguration, then stores
 * the result in config or stops the run.
 */
#include "cmd/quillpost/config.hpp"

#include <expected>

#include "cmd/quillpost/config_host.hpp"
#include "cmd/quillpost/config_loader.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"

namespace quillpost {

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
    "dsn = \"\"\n";
// An edit that changes the text's length fails to compile until this count is changed too.
static_assert(kDefaultConfig.size() == 147);

}  // namespace

Configuration config;

const std::string_view defaultConfig = kDefaultConfig;

void mustInitConfig() {
  std::expected<Configuration, LoadFailure> loaded =
      loadConfiguration(defaultConfig, HostConfigSystem());
  if (!loaded) {
    const LoadFailure& failure = loaded.error();
    // A path is set only when the file found could not be read or parsed; a decoding failure goes
    // straight to the fatal stop.
    if (failure.filePath) {
      diag::writeDiagnosticLine("Error reading configuration file",
                                {{"path", *failure.filePath}, {"error", failure.failure.message()}});
    }
    diag::fatalStop(failure.failure);
  }
  config = std::move(*loaded);
}

}  // namespace quillpost
