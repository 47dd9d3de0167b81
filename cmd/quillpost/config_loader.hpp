// Loading the settings of a run: the built-in defaults, at most one file found
// by a fixed search, and environment variables, layered key by key and decoded
// into a Configuration. Everything the loader learns from outside comes through
// a ConfigSystem, so tests run it over their own files and environment:
//
//   std::expected<Configuration, LoadFailure> loaded =
//       loadConfiguration(defaultConfig, HostConfigSystem());
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillpost/config.hpp"
#include "cmd/quillpost/config_tree.hpp"
#include "diag/failure.hpp"

namespace quillpost {

// Environment variables by name; a variable set to "" is present with "".
using Environment = std::map<std::string, std::string, std::less<>>;

// The outside world as the loader sees it.
class ConfigSystem {
 public:
  virtual ~ConfigSystem() = default;

  // Every variable of the process environment.
  virtual const Environment& environment() const = 0;

  // The absolute current working directory, or nullopt when it cannot be told.
  virtual std::optional<std::string> workingDirectory() const = 0;

  // Whether `path` counts as a candidate file: its status can be read,
  // following symbolic links, and it is not a directory. Any failure to read
  // the status means no.
  virtual bool isPresent(const std::string& path) const = 0;

  // The whole content of the file at `path`. Fails with "open PATH: <reason>"
  // or "read PATH: <reason>".
  virtual diag::Result<std::string> readFile(const std::string& path) const = 0;
};

// The names tried in each search directory, in this order.
extern const std::array<std::string_view, 13> kConfigFileNames;

// The directories searched for the file, in order: $HOME/.config/brindle (only
// when HOME is set; an empty HOME gives .config/brindle), /etc/brindle, /etc.
// Each has $VAR and ${VAR} replaced by the variable's value (unset: nothing), is
// made absolute against the working directory and normalised lexically, and is
// left out when the same text is already listed. A relative directory is left
// out when the working directory cannot be told.
std::vector<std::string> configSearchDirectories(const ConfigSystem& system);

// The path of the first present candidate, every name in one directory before
// the next directory, or nullopt when there is none.
std::optional<std::string> findConfigFile(const ConfigSystem& system);

// Layers the file (nullptr when none was found) over the defaults and under the
// environment, key by key, and returns the resolved tree. The keys are the
// leaves of the file and of the defaults; a file value that is not a table
// replaces every default beneath its key. For each key the first source that
// has a value wins:
//   1. the variable QUILLPOST_<KEY> ("." written "__"), when set and not empty;
//   2. none at all when a variable named after an enclosing table is set and
//      not empty (QUILLPOST_DESTINATIONS hides destinations.*);
//   3. the file, where at each table the longest run of the remaining key parts
//      is tried as one key first, so a quoted key "a.b" stands for a.b;
//   4. the defaults.
// Resolved keys are placed back into tables in sorted order; when one key's
// value stands where another key needs a table, the later key replaces it.
SettingsTable resolveSettings(const SettingsTable& defaults, const SettingsTable* file,
                              const Environment& environment);

// Decodes the resolved tree into a Configuration that starts zeroed, field by
// field in declaration order; keys that no field takes are ignored. A field
// finds its key exactly or else without regard to case. Values are converted
// weakly (numbers to flags, flags and numbers to text, flag words to flags).
// Fails, once every field is visited, with
//   "decoding failed due to the following error(s):\n\n" followed by one
//   "'<dotted key>' <problem>" line per problem, joined by line feeds.
[[nodiscard]] diag::Result<Configuration> decodeConfiguration(const SettingsTable& settings);

// A float as a text setting shows it: the shortest digits that read back as the
// same value, never with an exponent ("3", "1.5", "0.0000001"), or "+Inf",
// "-Inf", "NaN".
std::string floatText(double value);

// Why loading stopped, and whether the chosen file was the cause.
struct LoadFailure {
  diag::Failure failure;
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
    std::string_view builtinText, const ConfigSystem& system);

}  // namespace quillpost
