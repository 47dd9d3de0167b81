#include "cmd/quillpost/config_loader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "diag/logline.hpp"

namespace quillpost {

const std::array<std::string_view, 13> kConfigFileNames = {
    "quillpost.json",   "quillpost.toml",  "quillpost.yaml",   "quillpost.yml",
    "quillpost.properties", "quillpost.props", "quillpost.prop", "quillpost.hcl",
    "quillpost.tfvars", "quillpost.dotenv", "quillpost.env",    "quillpost.ini",
    "quillpost"};

namespace {

constexpr std::string_view kVariablePrefix = "QUILLPOST_";

// ---- Search directories ----

bool isShellSpecial(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name of the reference that follows a "$" and how many bytes it spans. An
// empty name with a nonzero width is bad syntax ("${}", an unclosed "${"), whose
// bytes are dropped; an empty name with width zero leaves the "$" as it is.
std::pair<std::string_view, std::size_t> referenceAfterDollar(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '}') continue;
      if (i == 1) return {{}, 2};
      return {s.substr(1, i - 1), i + 1};
    }
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string expandVariables(std::string_view text, const Environment& environment) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t j = 0; j + 1 < text.size(); ++j) {
    if (text[j] != '$') continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = referenceAfterDollar(text.substr(j + 1));
    if (!name.empty()) {
      auto variable = environment.find(name);
      if (variable != environment.end()) out += variable->second;
    } else if (width == 0) {
      out += '$';
    }
    j += width;
    copied = j + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// Lexical normalisation: single slashes, no "." elements, each ".." taking away
// the element before it (or dropped at the root), no trailing slash.
std::string normalisedPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string pathInDirectory(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// ---- Resolution ----

// A dotted key split at its dots, without copying: part i is
// key[start(i), ends[i]).
struct KeyParts {
  std::string_view key;
  std::vector<std::size_t> ends;

  explicit KeyParts(std::string_view k) : key(k) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '.') ends.push_back(i);
    }
    ends.push_back(key.size());
  }
  std::size_t size() const { return ends.size(); }
  std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends[i - 1] + 1; }
  // Parts [from, to) as one key, dots included.
  std::string_view run(std::size_t from, std::size_t to) const {
    return key.substr(start(from), ends[to - 1] - start(from));
  }
};

// The variable for a key, and the length of the variable's name for each of the
// key's enclosing tables (QUILLPOST_A for a.b.c, then QUILLPOST_A__B).
struct VariableName {
  std::string name;
  std::vector<std::size_t> tableNameLengths;
};

VariableName variableNameOf(const KeyParts& parts) {
  VariableName out;
  out.name = kVariablePrefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.tableNameLengths.push_back(out.name.size());
      out.name += "__";
    }
    out.name += upperCased(parts.run(i, i + 1));
  }
  return out;
}

const std::string* nonEmptyVariable(const Environment& environment, std::string_view name) {
  auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// Whether a table variable in `tableVariables` (names of set, non-empty
// QUILLPOST_ variables) names a table that encloses the key. The few such
// variables are compared with the key's name, rather than every enclosing
// table's name looked up, so that a key with thousands of parts costs no more
// than its length.
bool hiddenByTableVariable(const VariableName& variable,
                           const std::vector<std::string_view>& tableVariables) {
  for (std::string_view table : tableVariables) {
    if (std::binary_search(variable.tableNameLengths.begin(), variable.tableNameLengths.end(),
                           table.size()) &&
        std::string_view(variable.name).starts_with(table)) {
      return true;
    }
  }
  return false;
}

// The value at `parts` in the file, where a key of a table may itself hold
// dots: at each table the longest run of the remaining parts is tried as one
// key first, then shorter runs, each followed by a descent into the table
// found. A table without dotted keys can only match a single part. Written
// with an explicit stack: the file decides how deep the descent goes.
const SettingValue* findInFile(const SettingsTable& root, const KeyParts& parts) {
  struct Frame {
    const SettingsTable* table;
    std::size_t from;     // first part still to be matched
    std::size_t nextEnd;  // end of the next run to try; runs end above `from`
  };
  auto firstEnd = [&parts](const SettingsTable& table, std::size_t from) {
    return table.hasDottedKey ? parts.size() : from + 1;
  };
  std::vector<Frame> stack{{&root, 0, firstEnd(root, 0)}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.nextEnd <= frame.from) {
      stack.pop_back();
      continue;
    }
    const std::size_t end = frame.nextEnd--;
    const SettingValue* found = frame.table->find(parts.run(frame.from, end));
    if (found == nullptr) continue;
    if (end == parts.size()) return found;
    if (found->table) stack.push_back({found->table.get(), end, firstEnd(*found->table, end)});
  }
  return nullptr;
}

const SettingValue* findNested(const SettingsTable& root, const KeyParts& parts) {
  const SettingsTable* table = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const SettingValue* found = table->find(parts.run(i, i + 1));
    if (found == nullptr) return nullptr;
    if (i + 1 == parts.size()) return found;
    if (!found->table) return nullptr;
    table = found->table.get();
  }
  return nullptr;
}

// Adds the dotted keys of the leaves of `root` to `keys`. Tables whose key is in
// `shadowed` are passed over with everything beneath them. Empty tables have no
// leaves.
void collectLeafKeys(const SettingsTable& root, const std::set<std::string>* shadowed,
                     std::set<std::string>& keys) {
  std::vector<std::pair<const SettingsTable*, std::string>> pending{{&root, ""}};
  while (!pending.empty()) {
    auto [table, prefix] = std::move(pending.back());
    pending.pop_back();
    for (const auto& [key, value] : table->entries) {
      std::string fullKey = prefix.empty() ? key : prefix + "." + key;
      if (!value.table) {
        keys.insert(std::move(fullKey));
      } else if (shadowed == nullptr || !shadowed->contains(fullKey)) {
        pending.emplace_back(value.table.get(), std::move(fullKey));
      }
    }
  }
}

// Puts `value` at `parts` in `root`, making tables on the way and replacing a
// value that stands where a table is needed. Tables shared with the file's tree
// are copied before they change.
void placeValue(SettingsTable& root, const KeyParts& parts, SettingValue value) {
  SettingsTable* table = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view part = parts.run(i, i + 1);
    auto it = table->entries.find(part);
    if (it == table->entries.end() || !it->second.table) {
      SettingValue fresh;
      fresh.kind = SettingValue::Kind::Table;
      fresh.table = std::make_shared<SettingsTable>();
      table->set(std::string(part), std::move(fresh));
      it = table->entries.find(part);
    } else if (it->second.table.use_count() > 1) {
      it->second.table = std::make_shared<SettingsTable>(*it->second.table);
    }
    table = it->second.table.get();
  }
  table->set(std::string(parts.run(parts.size() - 1, parts.size())), std::move(value));
}

// ---- Decoding ----

// Field keys are ASCII, so case-blind matching needs only ASCII case and the
// two characters whose case partners are ASCII letters: the long s (U+017F,
// "ſ") is a lower-case s, and the Kelvin sign (U+212A) an upper-case k.
bool equalIgnoringCase(std::string_view key, std::string_view field) {
  std::size_t k = 0;
  for (char want : field) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != want) return false;
      ++k;
    } else if (key.substr(k, 2) == "\xC5\xBF" && want == 's') {
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA" && want == 'k') {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

const SettingValue* fieldEntry(const SettingsTable& table, std::string_view field) {
  if (const SettingValue* exact = table.find(field)) return exact;
  for (const auto& [key, value] : table.entries) {
    if (equalIgnoringCase(key, field)) return &value;
  }
  return nullptr;
}

void addProblem(std::vector<std::string>& problems, std::string_view name, std::string_view text) {
  std::string line = "'";
  line += name;
  line += "' ";
  line += text;
  problems.push_back(std::move(line));
}

// `text` in double quotes with escapes. A trailing blank makes the diagnostic
// quoting always quote; it is then taken off again, being written as itself.
std::string quoted(std::string_view text) {
  std::string out = diag::quoteIfNeeded(std::string(text) + " ");
  out.erase(out.size() - 2, 1);
  return out;
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string unconvertible(std::string_view target, SettingValue::Kind found) {
  std::string text = "expected type '";
  text += target;
  text += "', got unconvertible type '";
  text += kindName(found);
  text += "'";
  return text;
}

void decodeFlag(const SettingsTable& table, std::string_view tableKey, std::string_view key,
                bool& field, std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(table, key);
  if (value == nullptr) return;
  const std::string name = std::string(tableKey) + "." + std::string(key);
  switch (value->kind) {
    case SettingValue::Kind::Boolean:
      field = value->boolean;
      return;
    case SettingValue::Kind::Integer:
      field = value->integer != 0;
      return;
    case SettingValue::Kind::Float:
      field = value->number != 0;
      return;
    case SettingValue::Kind::String:
      if (std::optional<bool> parsed = parseBool(value->text)) {
        field = *parsed;
      } else if (value->text.empty()) {
        field = false;
      } else {
        addProblem(problems, name,
                   "cannot parse value as 'bool': parseBool: parsing " + quoted(value->text) +
                       ": invalid syntax");
      }
      return;
    default:
      addProblem(problems, name, unconvertible("bool", value->kind));
      return;
  }
}

void decodeText(const SettingsTable& table, std::string_view tableKey, std::string_view key,
                std::string& field, std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(table, key);
  if (value == nullptr) return;
  switch (value->kind) {
    case SettingValue::Kind::String:
      field = value->text;
      return;
    case SettingValue::Kind::Boolean:
      field = value->boolean ? "1" : "0";
      return;
    case SettingValue::Kind::Integer:
      field = std::to_string(value->integer);
      return;
    case SettingValue::Kind::Float:
      field = floatText(value->number);
      return;
    default:
      // Only the kind is named: the value may be a secret.
      addProblem(problems, std::string(tableKey) + "." + std::string(key),
                 unconvertible("string", value->kind));
      return;
  }
}

// The table under `key` for a record field, or nullptr when the key is absent,
// when it holds a date or time (which leaves the record's fields as they are),
// or when it holds something else that is then a problem.
const SettingsTable* recordTable(const SettingsTable& root, std::string_view key,
                                 std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(root, key);
  if (value == nullptr) return nullptr;
  switch (value->kind) {
    case SettingValue::Kind::Table:
      return value->table.get();
    case SettingValue::Kind::Date:
    case SettingValue::Kind::Time:
    case SettingValue::Kind::DateTime:
      return nullptr;
    default:
      addProblem(problems, key, "expected a map or struct, got " + quoted(kindName(value->kind)));
      return nullptr;
  }
}

}  // namespace

std::vector<std::string> configSearchDirectories(const ConfigSystem& system) {
  const Environment& environment = system.environment();
  std::vector<std::string> candidates;
  if (auto home = environment.find("HOME"); home != environment.end()) {
    // Empty parts are dropped, so an empty HOME leaves a relative directory.
    candidates.push_back(normalisedPath(home->second.empty() ? ".config/brindle"
                                                             : home->second + "/.config/brindle"));
  }
  candidates.push_back("/etc/brindle");
  candidates.push_back("/etc");

  std::vector<std::string> directories;
  std::optional<std::optional<std::string>> workingDirectory;
  for (const std::string& candidate : candidates) {
    std::string directory = expandVariables(candidate, environment);
    if (!directory.starts_with('/')) {
      if (!workingDirectory) workingDirectory = system.workingDirectory();
      if (!*workingDirectory) continue;
      directory = **workingDirectory + "/" + directory;
    }
    directory = normalisedPath(directory);
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  return directories;
}

std::optional<std::string> findConfigFile(const ConfigSystem& system) {
  for (const std::string& directory : configSearchDirectories(system)) {
    for (std::string_view name : kConfigFileNames) {
      std::string path = pathInDirectory(directory, name);
      if (system.isPresent(path)) return path;
    }
  }
  return std::nullopt;
}

SettingsTable resolveSettings(const SettingsTable& defaults, const SettingsTable* file,
                              const Environment& environment) {
  std::set<std::string> keys;
  if (file != nullptr) collectLeafKeys(*file, nullptr, keys);
  // A file's value where the defaults have a table stands for that whole table.
  const std::set<std::string> fileKeys = keys;
  collectLeafKeys(defaults, &fileKeys, keys);

  std::vector<std::string_view> tableVariables;
  for (auto it = environment.lower_bound(kVariablePrefix);
       it != environment.end() && it->first.starts_with(kVariablePrefix); ++it) {
    if (!it->second.empty()) tableVariables.push_back(it->first);
  }

  SettingsTable resolved;
  for (const std::string& key : keys) {
    const KeyParts parts(key);
    const VariableName variable = variableNameOf(parts);
    if (const std::string* text = nonEmptyVariable(environment, variable.name)) {
      SettingValue value;
      value.text = *text;
      placeValue(resolved, parts, std::move(value));
      continue;
    }
    if (hiddenByTableVariable(variable, tableVariables)) continue;
    const SettingValue* found = file != nullptr ? findInFile(*file, parts) : nullptr;
    if (found == nullptr) found = findNested(defaults, parts);
    if (found != nullptr) placeValue(resolved, parts, *found);
  }
  return resolved;
}

diag::Result<Configuration> decodeConfiguration(const SettingsTable& settings) {
  Configuration decoded;
  std::vector<std::string> problems;
  if (const SettingsTable* destinations = recordTable(settings, "destinations", problems)) {
    decodeFlag(*destinations, "destinations", "journal_enabled",
               decoded.Destinations.JournalEnabled, problems);
    decodeFlag(*destinations, "destinations", "sentry_enabled", decoded.Destinations.SentryEnabled,
               problems);
  }
  if (const SettingsTable* sentry = recordTable(settings, "sentry", problems)) {
    decodeText(*sentry, "sentry", "dsn", decoded.Sentry.DSN, problems);
  }
  if (problems.empty()) return decoded;

  std::string text = "decoding failed due to the following error(s):\n\n";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += '\n';
    text += problems[i];
  }
  return std::unexpected(diag::Failure(std::move(text), "quillpost::ConfigDecodeError"));
}

std::string floatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits come in scientific form ("-1.2345e+21");
  // they are then written out in full.
  char buffer[64];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t exponentAt = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponentAt);
  std::string_view exponentText = scientific.substr(exponentAt + 1);
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Digits before the decimal point.
  const long before = static_cast<long>(exponent) + 1;
  if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += digits;
  } else if (static_cast<std::size_t>(before) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(before) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(before));
    out += '.';
    out.append(digits, static_cast<std::size_t>(before));
  }
  return out;
}

std::expected<Configuration, LoadFailure> loadConfiguration(std::string_view builtinText,
                                                            const ConfigSystem& system) {
  diag::Result<SettingsTable> defaults = readSettingsText(builtinText);
  if (!defaults) {
    return std::unexpected(LoadFailure{diag::Failure::wrap("readConfig: ", defaults.error()), {}});
  }

  std::optional<SettingsTable> file;
  if (std::optional<std::string> path = findConfigFile(system)) {
    diag::Result<std::string> content = system.readFile(*path);
    if (!content) return std::unexpected(LoadFailure{content.error(), *path});
    diag::Result<SettingsTable> parsed = readSettingsText(*content);
    if (!parsed) return std::unexpected(LoadFailure{parsed.error(), *path});
    file = std::move(*parsed);
  }

  SettingsTable settings =
      resolveSettings(*defaults, file ? &*file : nullptr, system.environment());
  diag::Result<Configuration> decoded = decodeConfiguration(settings);
  if (!decoded) {
    return std::unexpected(LoadFailure{diag::Failure::wrap("unmarshal: ", decoded.error()), {}});
  }
  return *decoded;
}

}  // namespace quillpost
