#include "config/tree.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "config/toml.hpp"

namespace config {

namespace {

constexpr std::string_view kParsePrefix = "While parsing config: toml: ";

base::Failure parseFailure(std::string_view what) {
  std::string text(kParsePrefix);
  text += what;
  return base::Failure(std::move(text), kParseErrorType);
}

std::optional<base::Failure> checkStructureMarks(std::string_view text) {
  const std::optional<std::size_t> line = lineOfExcessStructure(text);
  if (!line) return std::nullopt;
  return parseFailure("line " + std::to_string(*line) + ": more than " +
                      std::to_string(kMaxStructureMarks) +
                      " dots and opening brackets outside comment lines");
}

SettingValue scalarOf(const toml::node& node) {
  SettingValue value;
  switch (node.type()) {
    case toml::node_type::string:
      value.kind = SettingValue::Kind::kString;
      value.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      value.kind = SettingValue::Kind::kInteger;
      value.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      value.kind = SettingValue::Kind::kFloat;
      value.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      value.kind = SettingValue::Kind::kBoolean;
      value.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
      value.kind = SettingValue::Kind::kDate;
      break;
    case toml::node_type::time:
      value.kind = SettingValue::Kind::kTime;
      break;
    case toml::node_type::date_time:
      value.kind = SettingValue::Kind::kDateTime;
      break;
    case toml::node_type::array:
    case toml::node_type::none:
    case toml::node_type::table:
      value.kind = SettingValue::Kind::kArray;
      break;
  }
  return value;
}

bool writtenBefore(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Copies the reader's tree into ours with lower-cased keys, breadth first so
// that the depth of the file never becomes depth of our stack. Entries are
// taken in the order they were written, so that of two keys differing only in
// case the later one replaces the earlier, unless both are tables, which merge.
base::Result<SettingsTable> lowerCasedTree(const toml::table& parsed) {
  struct Pending {
    const toml::table* source;
    SettingsTable* target;
    std::size_t keyBytes;  // length of the target's dotted key
  };
  SettingsTable root;
  std::deque<Pending> queue{{&parsed, &root, 0}};
  std::size_t keyBytes = 0;
  std::vector<std::pair<std::string_view, const toml::node*>> inOrder;
  while (!queue.empty()) {
    Pending item = queue.front();
    queue.pop_front();
    inOrder.clear();
    for (const auto& [key, node] : *item.source) inOrder.emplace_back(key.str(), &node);
    std::stable_sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
      return writtenBefore(a.second->source().begin, b.second->source().begin);
    });
    for (const auto& [rawKey, node] : inOrder) {
      std::string key = base::unicodeLowerCased(rawKey);
      std::size_t fullKeyBytes = item.keyBytes + (item.keyBytes > 0 ? 1 : 0) + key.size();
      keyBytes += fullKeyBytes;
      if (keyBytes > kMaxKeyBytes) {
        return std::unexpected(parseFailure("the keys hold more than " +
                                            std::to_string(kMaxKeyBytes) + " bytes in all"));
      }
      const toml::table* sourceTable = node->as_table();
      if (sourceTable == nullptr) {
        item.target->set(std::move(key), scalarOf(*node));
        continue;
      }
      auto existing = item.target->entries.find(key);
      SettingsTable* target = nullptr;
      if (existing != item.target->entries.end() && existing->second.table) {
        target = existing->second.table.get();
      } else {
        SettingValue table;
        table.kind = SettingValue::Kind::kTable;
        table.table = std::make_shared<SettingsTable>();
        target = table.table.get();
        item.target->set(std::move(key), std::move(table));
      }
      queue.push_back({sourceTable, target, fullKeyBytes});
    }
  }
  return root;
}

}  // namespace

SettingsTable::~SettingsTable() {
  std::vector<std::shared_ptr<SettingsTable>> pending;
  auto takeSubtables = [&pending](SettingsTable& table) {
    for (auto& entry : table.entries) {
      if (entry.second.table) pending.push_back(std::move(entry.second.table));
    }
  };
  takeSubtables(*this);
  while (!pending.empty()) {
    std::shared_ptr<SettingsTable> table = std::move(pending.back());
    pending.pop_back();
    // A table still held elsewhere is not destroyed here, so leave it whole.
    if (table.use_count() == 1) takeSubtables(*table);
  }
}

void SettingsTable::set(std::string key, SettingValue value) {
  if (key.find('.') != std::string::npos) hasDottedKey = true;
  entries.insert_or_assign(std::move(key), std::move(value));
}

const SettingValue* SettingsTable::find(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::string_view kindName(SettingValue::Kind kind) {
  switch (kind) {
    case SettingValue::Kind::kString:
      return "string";
    case SettingValue::Kind::kInteger:
      return "integer";
    case SettingValue::Kind::kFloat:
      return "float";
    case SettingValue::Kind::kBoolean:
      return "boolean";
    case SettingValue::Kind::kDate:
      return "date";
    case SettingValue::Kind::kTime:
      return "time";
    case SettingValue::Kind::kDateTime:
      return "date-time";
    case SettingValue::Kind::kArray:
      return "array";
    case SettingValue::Kind::kTable:
      return "table";
  }
  return "unknown";
}

// The TOML reader builds and tears down its tree by recursion, one level per
// nesting step, and it has no limit of its own on dotted keys and headers. Every
// step of nesting is written with a ".", "[" or "{" (see kMaxStructureMarks), so
// their count bounds the depth. Lines that begin with "#" are left out: such a
// line is a comment or the inside of a multi-line string, never structure.
// Marks inside strings and after a value are counted too, which only errs on the
// safe side.
std::optional<std::size_t> lineOfExcessStructure(std::string_view text) {
  std::size_t marks = 0;
  std::size_t line = 1;
  bool atLineStart = true;
  bool commentLine = false;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      atLineStart = true;
      commentLine = false;
      continue;
    }
    if (atLineStart) {
      if (base::isBlank(c)) continue;
      atLineStart = false;
      commentLine = c == '#';
    }
    if (commentLine || (c != '.' && c != '[' && c != '{')) continue;
    if (++marks > kMaxStructureMarks) return line;
  }
  return std::nullopt;
}

base::Result<SettingsTable> readSettingsText(std::string_view text) {
  if (std::optional<base::Failure> tooDeep = checkStructureMarks(text)) {
    return std::unexpected(*tooDeep);
  }
  try {
    toml::table parsed = toml::parse(text);
    return lowerCasedTree(parsed);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return std::unexpected(parseFailure("line " + std::to_string(at.line) + ", column " +
                                        std::to_string(at.column) + ": " +
                                        std::string(e.description())));
  } catch (const std::exception& e) {
    // The reader reports running out of memory by throwing too.
    return std::unexpected(parseFailure(e.what()));
  }
}

}  // namespace config
