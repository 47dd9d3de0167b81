// The status view's one door to the journal: the entries quillpost's programs
// wrote, oldest first, each as its time and the fields asked for. The real
// source reads the journal files through libsystemd's sd-journal; tests pass
// an in-memory one (tests/cmd/quillpost-status/memory_journal.hpp). Beside
// quillpost's own entries it reads, by their fields, the manager's entries on
// the services that timers start (timers.hpp).
//
//   auto source = status::openSystemJournal(std::nullopt);
//   (*source)->readEntries(since, kFields, [&](const status::JournalRecord& r) { ... });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"

namespace status {

// The type name of the journal's failures.
inline constexpr std::string_view kJournalErrorType = "status::JournalError";

// One entry: when journald received it and the fields asked for that it has.
// The views live until the visitor returns.
struct JournalRecord {
  absl::Time time;
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  // The value of field `name`, when the entry has it.
  std::optional<std::string_view> field(std::string_view name) const;
};

using RecordVisitor = std::function<void(const JournalRecord&)>;

class JournalSource {
 public:
  virtual ~JournalSource() = default;
  // Calls `visit` for each entry that carries QUILLPOST_VERSION (every entry
  // of quillpost's programs) received at `since` or later (every one without
  // `since`), oldest first, with the fields named in `wanted` (no others).
  // Fails with the source's own texts (see openSystemJournal).
  [[nodiscard]] virtual base::Result<void> readEntries(std::optional<absl::Time> since,
                                                       std::span<const std::string_view> wanted,
                                                       const RecordVisitor& visit) = 0;
  // Calls `visit` for each entry that matches `matches` ("FIELD=value"; the
  // matches of one field are alternatives, and an entry matches one of each
  // field named), received at `since` or later, oldest first, with the
  // fields named in `wanted`. No match at all is no entry. Fails as
  // readEntries does.
  [[nodiscard]] virtual base::Result<void> readMatching(std::optional<absl::Time> since,
                                                        std::span<const std::string> matches,
                                                        std::span<const std::string_view> wanted,
                                                        const RecordVisitor& visit) = 0;
};

// The journal of this machine (its system and users' files, as `journalctl`
// reads them for root or a member of group adm), or the files in `directory`.
// Fails with "open the journal: REASON" or "open the journal in DIRECTORY:
// REASON"; its readEntries with "read the journal: REASON".
[[nodiscard]] base::Result<std::unique_ptr<JournalSource>> openSystemJournal(
    const std::optional<std::string>& directory);

}  // namespace status
