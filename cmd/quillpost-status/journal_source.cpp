// The real source, through sd-journal (sd_journal_open(3)): the entries of
// quillpost's programs are those with a QUILLPOST_VERSION field. sd-journal
// matches fields by value only, so the versions present are listed first
// (sd_journal_query_unique(3)) and one match added for each: matches of one
// field are alternatives, and the journal's own index then skips every
// other entry; readMatching takes the matches it is given (the manager's
// entries on the timers' services). Each entry's fields are walked once (sd_journal_enumerate_data)
// and only the wanted ones kept; a field longer than kDataThreshold is seen
// cut to it, which no field read here comes near but a job's output may.
#include "cmd/quillpost-status/journal_source.hpp"

#include <systemd/sd-journal.h>

#include <cstdint>
#include <cstring>

#include "base/errors.hpp"
#include "base/field_names.hpp"

namespace status {
namespace {

constexpr std::size_t kDataThreshold = 64 << 10;

base::Failure journalFailure(std::string_view what, int negativeErrno) {
  return base::Failure(std::string(what) + ": " + base::systemText(-negativeErrno),
                       kJournalErrorType);
}

class SdJournal : public JournalSource {
 public:
  explicit SdJournal(sd_journal* journal) : journal_(journal) {}
  ~SdJournal() override { sd_journal_close(journal_); }
  SdJournal(const SdJournal&) = delete;
  SdJournal& operator=(const SdJournal&) = delete;

  base::Result<void> readEntries(std::optional<absl::Time> since,
                                 std::span<const std::string_view> wanted,
                                 const RecordVisitor& visit) override {
    const std::string versionField(base::field::kVersion);
    int r = sd_journal_query_unique(journal_, versionField.c_str());
    if (r < 0) return std::unexpected(journalFailure("read the journal", r));
    std::vector<std::string> matches;
    const void* data = nullptr;
    std::size_t length = 0;
    while ((r = sd_journal_enumerate_unique(journal_, &data, &length)) > 0) {
      matches.emplace_back(static_cast<const char*>(data), length);
    }
    if (r < 0) return std::unexpected(journalFailure("read the journal", r));
    // No version at all: no entry of ours, and no match would mean every entry.
    if (matches.empty()) return {};
    return readMatching(since, matches, wanted, visit);
  }

  base::Result<void> readMatching(std::optional<absl::Time> since,
                                  std::span<const std::string> matches,
                                  std::span<const std::string_view> wanted,
                                  const RecordVisitor& visit) override {
    if (matches.empty()) return {};
    sd_journal_flush_matches(journal_);
    int r = 0;
    // Matches of one field are alternatives (sd_journal_add_match(3)), matches
    // of different fields all apply.
    for (const std::string& match : matches) {
      r = sd_journal_add_match(journal_, match.data(), match.size());
      if (r < 0) return std::unexpected(journalFailure("read the journal", r));
    }
    r = since ? sd_journal_seek_realtime_usec(
                    journal_, static_cast<std::uint64_t>(absl::ToUnixMicros(*since)))
              : sd_journal_seek_head(journal_);
    if (r < 0) return std::unexpected(journalFailure("read the journal", r));

    const void* data = nullptr;
    std::size_t length = 0;
    JournalRecord record;
    while ((r = sd_journal_next(journal_)) > 0) {
      std::uint64_t micros = 0;
      r = sd_journal_get_realtime_usec(journal_, &micros);
      if (r < 0) return std::unexpected(journalFailure("read the journal", r));
      record.time = absl::FromUnixMicros(static_cast<std::int64_t>(micros));
      if (since && record.time < *since) continue;
      record.fields.clear();
      sd_journal_restart_data(journal_);
      while ((r = sd_journal_enumerate_data(journal_, &data, &length)) > 0) {
        const std::string_view item(static_cast<const char*>(data), length);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = item.substr(0, equals);
        for (std::string_view w : wanted) {
          if (w == name) {
            record.fields.emplace_back(name, item.substr(equals + 1));
            break;
          }
        }
      }
      // An entry whose fields cannot all be read (a damaged file, a
      // compression this libsystemd lacks) is taken with the fields read
      // before the one that failed, as journalctl shows what it can.
      visit(record);
    }
    if (r < 0) return std::unexpected(journalFailure("read the journal", r));
    return {};
  }

 private:
  sd_journal* journal_;
};

}  // namespace

std::optional<std::string_view> JournalRecord::field(std::string_view name) const {
  for (const auto& [n, value] : fields) {
    if (n == name) return value;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<JournalSource>> openSystemJournal(
    const std::optional<std::string>& directory) {
  sd_journal* journal = nullptr;
  const int r = directory ? sd_journal_open_directory(&journal, directory->c_str(), 0)
                          : sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) {
    return std::unexpected(journalFailure(
        directory ? "open the journal in " + *directory : std::string("open the journal"), r));
  }
  sd_journal_set_data_threshold(journal, kDataThreshold);
  return std::make_unique<SdJournal>(journal);
}

}  // namespace status
