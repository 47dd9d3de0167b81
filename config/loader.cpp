/*
 * Runs a fixed chain of steps, each feeding the next: parse the built-in text, find, read and
 * parse a file if there is one, merge both with the environment, decode. The first step that fails
 * ends it.
 */
#include "config/loader.hpp"

#include <utility>

#include "config/decode.hpp"
#include "config/layering.hpp"
#include "config/search.hpp"
#include "config/tree.hpp"

namespace config {

std::expected<Configuration, LoadFailure> loadConfiguration(std::string_view builtinText,
                                                            const base::Host& host,
                                                            const base::FileSystem& files) {
  base::Result<SettingsTable> defaults = readSettingsText(builtinText);
  if (!defaults) {
    return std::unexpected(LoadFailure{base::Failure::wrap("readConfig: ", defaults.error()), {}});
  }

  std::optional<SettingsTable> file;
  if (std::optional<std::string> path = findConfigFile(host.environment, files)) {
    base::Result<std::string> content = files.readFile(*path, kMaxConfigFileBytes);
    if (!content) return std::unexpected(LoadFailure{content.error(), *path});
    base::Result<SettingsTable> parsed = readSettingsText(*content);
    if (!parsed) return std::unexpected(LoadFailure{parsed.error(), *path});
    file = std::move(*parsed);
  }

  // The null pointer stands for a search that found nothing, which leaves the defaults and the
  // environment to be merged.
  SettingsTable settings = resolveSettings(*defaults, file ? &*file : nullptr, host.environment);
  base::Result<Configuration> decoded = decodeConfiguration(settings);
  // A merged value may stem from the defaults, the file or the environment, so this failure blames
  // no path.
  if (!decoded) {
    return std::unexpected(LoadFailure{base::Failure::wrap("unmarshal: ", decoded.error()), {}});
  }
  return *decoded;
}

}  // namespace config
