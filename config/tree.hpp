// The settings tree: a TOML text read into tables of values whose keys are all
// in lower case. The built-in defaults and the configuration file are both read
// into this form, and the layering of file, defaults and environment produces
// one too.
//
//   base::Result<SettingsTable> tree = readSettingsText("[Sentry]\nDSN = \"\"\n");
//   // tree->entries: "sentry" -> table { "dsn" -> "" }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace config {

struct SettingsTable;

// One value of the tree. Only the member that belongs to `kind` is meaningful.
// Arrays, dates and times keep only their kind: no setting takes one and no key
// looks inside one, so their contents are never read.
struct SettingValue {
  enum class Kind {
    kString,
    kInteger,
    kFloat,
    kBoolean,
    kDate,
    kTime,
    kDateTime,
    kArray,
    kTable,
  };

  Kind kind = Kind::kString;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  // Set for Kind::kTable. Trees share subtables: copy one before changing it.
  std::shared_ptr<SettingsTable> table;
};

struct SettingsTable {
  SettingsTable() = default;
  SettingsTable(const SettingsTable&) = default;
  SettingsTable& operator=(const SettingsTable&) = default;
  SettingsTable(SettingsTable&&) = default;
  SettingsTable& operator=(SettingsTable&&) = default;
  // Releases nested tables one by one rather than by recursion, so that no
  // depth of nesting can exhaust the stack.
  ~SettingsTable();

  // Sets `key` to `value`, replacing what was there.
  void set(std::string key, SettingValue value);

  // The value under `key`, or nullptr.
  const SettingValue* find(std::string_view key) const;

  std::map<std::string, SettingValue, std::less<>> entries;
  // Whether some key of `entries` holds a ".": only then can a run of several
  // parts of a dotted key name one entry.
  bool hasDottedKey = false;
};

// The name of a value's kind as problem texts show it: "string", "integer",
// "float", "boolean", "date", "time", "date-time", "array" or "table".
std::string_view kindName(SettingValue::Kind kind);

// The type name of the failures of readSettingsText.
inline constexpr std::string_view kParseErrorType = "quillpost::ConfigParseError";

// Limits that keep reading a hostile file bounded in time and stack depth.
// Nesting in TOML is made of dotted keys, headers, arrays and inline tables,
// each of which costs a ".", "[" or "{"; counting them outside comment lines
// bounds the depth of any tree the reader can build.
inline constexpr std::size_t kMaxStructureMarks = 1024;
// The dotted keys of all tables and values together, in bytes.
inline constexpr std::size_t kMaxKeyBytes = std::size_t{4} << 20;

// The line on which `text` holds its (kMaxStructureMarks + 1)th ".", "[" or
// "{" outside comment lines, or nothing when it holds no more than that: a
// text deeper than that is not given to the TOML reader.
std::optional<std::size_t> lineOfExcessStructure(std::string_view text);

// Parses `text` as TOML into a tree whose keys are lower-cased at every depth.
// Where two keys of one table differ only in case, two tables are merged and
// otherwise the value written later in the text wins.
//
// Fails with "While parsing config: toml: " followed by the reader's message:
//   "line L, column C: <what is wrong>" for text that is not valid TOML;
//   "line L: more than 1024 dots and opening brackets outside comment lines"
//     for structure too deep to be read safely;
//   "the keys hold more than 4194304 bytes in all" for keys too long to be
//     worked through.
[[nodiscard]] base::Result<SettingsTable> readSettingsText(std::string_view text);

}  // namespace config
