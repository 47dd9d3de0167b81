#include "config/layering.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace config {
namespace {

constexpr std::string_view kVariablePrefix = "QUILLPOST_";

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
    out.name += base::unicodeUpperCased(parts.run(i, i + 1));
  }
  return out;
}

const std::string* nonEmptyVariable(const base::Environment& environment, std::string_view name) {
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
      fresh.kind = SettingValue::Kind::kTable;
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

}  // namespace

SettingsTable resolveSettings(const SettingsTable& defaults, const SettingsTable* file,
                              const base::Environment& environment) {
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

}  // namespace config
