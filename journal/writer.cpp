#include "journal/writer.hpp"

#include <utility>

#include "journal/entry.hpp"

namespace journal {

namespace {

// Entries up to this size fit into the smallest journal file there is.
const std::uint64_t kAlwaysStoredBytes = maxEntryForFile(kMinJournalFileBytes);

base::Failure tooLarge(std::size_t entryBytes, const StorageLimit& limit) {
  std::string text = "journal entry of " + std::to_string(entryBytes) +
                     " bytes is larger than the " + std::to_string(limit.maxEntryBytes);
  if (limit.maxEntryBytes == kMaxDescriptorEntryBytes) {
    text += " bytes journald reads from a file descriptor";
  } else {
    text += " bytes that fit into a journal file of " + std::to_string(limit.maxFileBytes) +
            " bytes (" + limit.setting + "= for " + limit.directory + ")";
  }
  return base::Failure(std::move(text), kTooLargeErrorType);
}

}  // namespace

JournalWriter::JournalWriter(const base::FileSystem& files, std::string socketPath)
    : files_(files), socketPath_(std::move(socketPath)) {}

const std::optional<StorageLimit>& JournalWriter::limit() {
  std::call_once(limitOnce_, [this] { limit_ = storageLimit(files_); });
  return limit_;
}

base::Result<void> JournalWriter::sendEntry(std::string_view message, int priority,
                                            const std::map<std::string, std::string>& fields) {
  // Without a socket nothing is built: the failure is the same on every call.
  base::Result<ClientSocket::Endpoint> client = socket_.get();
  if (!client) return std::unexpected(client.error());
  base::Result<Entry> entry = buildEntry(message, priority, fields);
  if (!entry) return std::unexpected(entry.error());
  if (entry->size() > kAlwaysStoredBytes) {
    const std::optional<StorageLimit>& storage = limit();
    if (storage && entry->size() > storage->maxEntryBytes) {
      return std::unexpected(tooLarge(entry->size(), *storage));
    }
  }
  return submitEntry(*client, socketPath_, entry->pieces());
}

}  // namespace journal
