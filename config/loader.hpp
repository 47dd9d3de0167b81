// Loading the settings of a run: the built-in defaults, at most one file found
// by a fixed search, and environment variables, layered key by key and decoded
// into a Configuration. The environment comes from the Host and the files
// through a FileSystem, so tests run the loader over their own:
//
//   std::expected<Configuration, LoadFailure> loaded =
//       loadConfiguration(defaultConfig, host, HostFileSystem(host));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/host.hpp"
#include "config/configuration.hpp"
#include "config/file_system.hpp"

namespace config {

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
//   the read or parse failure itself, with filePath set, for the chosen file;
//   "unmarshal: " + decodeConfiguration's failure.
// A missing file is no failure.
[[nodiscard]] std::expected<Configuration, LoadFailure> loadConfiguration(
    std::string_view builtinText, const base::Host& host, const FileSystem& files);

}  // namespace config
