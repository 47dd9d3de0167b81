// A journal held in memory, in place of sd-journal: readEntries gives the
// entries with QUILLPOST_VERSION at `since` or later, in the order given,
// each with only the wanted fields; readMatching those that match.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/field_names.hpp"
#include "cmd/quillpost-status/journal_source.hpp"

namespace status {

class MemoryJournal : public JournalSource {
 public:
  // A list of pairs and not a map, so that a field name may occur more than once in an entry and
  // the order of fields is kept.
  struct Entry {
    absl::Time time;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  explicit MemoryJournal(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  base::Result<void> readEntries(std::optional<absl::Time> since,
                                 std::span<const std::string_view> wanted,
                                 const RecordVisitor& visit) override {
    // One record is refilled for each entry, so a visitor must copy what it wants to keep beyond
    // its call.
    JournalRecord record;
    for (const Entry& entry : entries_) {
      if (since && entry.time < *since) continue;
      bool ours = false;
      record.time = entry.time;
      record.fields.clear();
      for (const auto& [name, value] : entry.fields) {
        // Looks at the entry's own fields, so the version is found even when the caller does not
        // want it in the record.
        ours = ours || name == base::field::kVersion;
        for (std::string_view w : wanted) {
          if (w == name) record.fields.emplace_back(name, value);
        }
      }
      if (ours) visit(record);
    }
    return {};
  }

  // As sd-journal matches: of each field named in `matches`, one of its
  // values.
  base::Result<void> readMatching(std::optional<absl::Time> since,
                                  std::span<const std::string> matches,
                                  std::span<const std::string_view> wanted,
                                  const RecordVisitor& visit) override {
    // Without this, byField would be empty, zero matched fields would equal its size, and every
    // entry would pass.
    if (matches.empty()) return {};
    // Values of the same field are alternatives, while different fields must all match. Given A=1,
    // A=2 and B=3, an entry needs B=3 and either value of A.
    std::map<std::string, std::set<std::string>> byField;
    for (const std::string& match : matches) {
      // Splits at the first equals sign, so the value may contain others. Each match has to be of
      // the form FIELD=value.
      const std::size_t equals = match.find('=');
      byField[match.substr(0, equals)].insert(match.substr(equals + 1));
    }
    JournalRecord record;
    for (const Entry& entry : entries_) {
      if (since && entry.time < *since) continue;
      // Counts fields and not values, so a repeated field that matches twice still counts once.
      std::size_t fieldsMatched = 0;
      for (const auto& [field, values] : byField) {
        const bool any = std::ranges::any_of(entry.fields, [&](const auto& f) {
          return f.first == field && values.contains(f.second);
        });
        if (any) ++fieldsMatched;
      }
      if (fieldsMatched != byField.size()) continue;
      record.time = entry.time;
      record.fields.clear();
      for (const auto& [name, value] : entry.fields) {
        for (std::string_view w : wanted) {
          if (w == name) record.fields.emplace_back(name, value);
        }
      }
      // Unlike readEntries, this does not ask for the version field; the matches alone decide.
      visit(record);
    }
    return {};
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace status
