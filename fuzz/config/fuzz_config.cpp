// Fuzzes configuration file content through the whole loading: reading the
// TOML, layering it over the built-in defaults and a few variables, decoding
// into the record. Any input must end in a configuration or a failure value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/configuration.hpp"
#include "config/decode.hpp"
#include "config/layering.hpp"
#include "config/loader.hpp"
#include "config/tree.hpp"
#include "fake_file_system.hpp"

namespace {

// The environment hides one table and sets a key, so the layering rules all
// take part.
const base::Host& fuzzHost() {
  static const base::Host host = [] {
    base::Host h;
    h.environment = {{"HOME", "/h"},
                     {"QUILLPOST_SENTRY", "hidden"},
                     {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "1"}};
    return h;
  }();
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  // Once as the file under the variables above, once with no variables at all.
  base::FakeFileSystem files;
  files.files["/h/.config/brindle/quillpost.toml"] = content;
  (void)config::loadConfiguration(config::defaultConfig, fuzzHost(), files);
  base::Result<config::SettingsTable> file = config::readSettingsText(content);
  base::Result<config::SettingsTable> defaults = config::readSettingsText(config::defaultConfig);
  if (file && defaults) {
    (void)config::decodeConfiguration(config::resolveSettings(*defaults, &*file, {}));
  }
  return 0;
}
