// Fuzzes configuration file content through the whole loading: reading the
// TOML, layering it over the built-in defaults and a few variables, decoding
// into the record. Any input must end in a configuration or a failure value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quillpost/config.hpp"
#include "cmd/quillpost/config_loader.hpp"

namespace {

// Every file is found at one path; the environment hides one table and sets a
// key, so the layering rules all take part.
class FuzzConfigSystem final : public quillpost::ConfigSystem {
 public:
  explicit FuzzConfigSystem(std::string_view content) : content_(content) {
    env_ = {{"HOME", "/h"},
            {"QUILLPOST_SENTRY", "hidden"},
            {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "1"}};
  }
  const quillpost::Environment& environment() const override { return env_; }
  std::optional<std::string> workingDirectory() const override { return "/"; }
  bool isPresent(const std::string& path) const override {
    return path == "/h/.config/brindle/quillpost.toml";
  }
  diag::Result<std::string> readFile(const std::string&) const override {
    return std::string(content_);
  }

 private:
  std::string_view content_;
  quillpost::Environment env_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  // Once as the file under the variables above, once with no variables at all.
  (void)quillpost::loadConfiguration(quillpost::defaultConfig, FuzzConfigSystem(content));
  diag::Result<quillpost::SettingsTable> file = quillpost::readSettingsText(content);
  diag::Result<quillpost::SettingsTable> defaults =
      quillpost::readSettingsText(quillpost::defaultConfig);
  if (file && defaults) {
    (void)quillpost::decodeConfiguration(quillpost::resolveSettings(*defaults, &*file, {}));
  }
  return 0;
}
