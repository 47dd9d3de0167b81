// Loading the settings of a run: the built-in defaults, at most one file found
// by a fixed search, and environment variables, layered key by key and decoded
// into a Configuration. The environment comes from the Host and the files
// through a base::FileSystem, so tests run the loader over their own:
//
//   std::expected<Configuration, LoadFailure> loaded =
//       loadConfiguration(defaultConfig, host, base::SystemFileSystem(host));
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "config/configuration.hpp"

namespace config {

// A configuration file larger than this is refused rather than read: the file
// holds three settings, and a bound keeps a run's start fast whatever lies at
// the searched paths (a device, a huge file).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Why loading stopped, and whether the chosen file was the cause.
struct LoadFailure {
  base::Failure failure;
  // The chosen file's path when it could not be read or parsed; the failure is
  // then the reading's or the parser's own.
  std::optional<std::string> filePath;
};

// Loads the settings: `builtinText` (the built-in defaults, parsed first), the
// file that findConfigFile chooses, the environment. Fails with
//   "readConfig: " + the parse failure, when `builtinText` does not parse;
//   the read or parse failure itself, with filePath set, for the chosen file
//     (FileSystem::readFile's texts, "read PATH: file too large" above
//     kMaxConfigFileBytes);
//   "unmarshal: " + decodeConfiguration's failure.
// A missing file is no failure.
[[nodiscard]] std::expected<Configuration, LoadFailure> loadConfiguration(
    std::string_view builtinText, const base::Host& host, const base::FileSystem& files);

}  // namespace config
