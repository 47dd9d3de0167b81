// A journal held in memory, in place of sd-journal: readEntries gives the
// entries with QUILLPOST_VERSION at `since` or later, in the order given,
// each with only the wanted fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/field_names.hpp"
#include "cmd/quillpost-status/journal_source.hpp"

namespace status {

class MemoryJournal : public JournalSource {
 public:
  struct Entry {
    absl::Time time;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  explicit MemoryJournal(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  base::Result<void> readEntries(std::optional<absl::Time> since,
                                 std::span<const std::string_view> wanted,
                                 const RecordVisitor& visit) override {
    JournalRecord record;
    for (const Entry& entry : entries_) {
      if (since && entry.time < *since) continue;
      bool ours = false;
      record.time = entry.time;
      record.fields.clear();
      for (const auto& [name, value] : entry.fields) {
        ours = ours || name == base::field::kVersion;
        for (std::string_view w : wanted) {
          if (w == name) record.fields.emplace_back(name, value);
        }
      }
      if (ours) visit(record);
    }
    return {};
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace status
