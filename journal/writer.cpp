/*
 * Builds a journal entry, refuses one that journald would drop for its size, and submits the
 * others over a client socket. sendEntry takes its steps in order and returns the first failure:
 * get the socket, build the entry, check its size, submit it. The size check looks up the
 * installed journald and its storage limit only for an entry above kAlwaysStoredBytes, and one
 * lookup then serves all later calls and threads of that writer.
 */
#include "journal/writer.hpp"

#include <utility>

#include "journal/entry.hpp"

namespace journal {

namespace {

// Entries up to this size fit into the smallest journal file there is.
const std::uint64_t kAlwaysStoredBytes = maxEntryForFile(kMinJournalFileBytes);

// The text ends in a space because each caller appends its own clause, "that fit ..." or "journald
// ...".
std::string tooLargeStart(std::size_t entryBytes, std::uint64_t limitBytes) {
  return "journal entry of " + std::to_string(entryBytes) + " bytes is larger than the " +
         std::to_string(limitBytes) + " bytes ";
}

}  // namespace

JournalWriter::JournalWriter(const base::FileSystem& files, std::string socketPath,
                             unsigned senderUid)
    : files_(files), socketPath_(std::move(socketPath)), senderUid_(senderUid) {}

void JournalWriter::readLimits() {
  // Threads that arrive during the first read wait for it, so afterwards both members can be read
  // without a lock. If the read throws, the flag stays unset and the next call tries again.
  std::call_once(limitOnce_, [this] {
    journald_ = installedJournald(files_);
    limit_ = storageLimit(files_, journald_);
  });
}

std::optional<base::Failure> JournalWriter::tooLarge(std::size_t entryBytes) {
  if (entryBytes <= kAlwaysStoredBytes) return std::nullopt;
  readLimits();
  // Must follow readLimits(), which fills journald_.
  const std::uint64_t descriptorBytes = maxDescriptorEntry(journald_, senderUid_);
  // The smaller limit is the one to tell.
  if (limit_ && entryBytes > limit_->maxEntryBytes && limit_->fileSystemLimits &&
      limit_->unreadable.empty()) {
    const std::string fileSystem =
        "the file system of " + std::to_string(limit_->fileSystemBytes) + " bytes that holds " +
        limit_->directory + ", of which journald keeps " + std::to_string(limit_->keepFreeBytes) +
        " bytes free (" + limit_->keepFreeSetting + "=)";
    if (limit_->maxEntryBytes == 0) {
      return base::Failure("journald can make no journal file: the hash table of a file of " +
                               std::to_string(limit_->maxFileBytes) + " bytes (" + limit_->setting +
                               "=) does not fit into " + fileSystem,
                           kTooLargeErrorType);
    }
    return base::Failure(tooLargeStart(entryBytes, limit_->maxEntryBytes) +
                             "that fit beside a journal file's hash table into " + fileSystem,
                         kTooLargeErrorType);
  }
  // With a storage limit of 20, a descriptor limit of 16 and an entry of 25, this branch is
  // skipped and the descriptor limit is told below. An entry over a storage limit that is not
  // below descriptorBytes is over descriptorBytes too, so it is still refused.
  if (limit_ && entryBytes > limit_->maxEntryBytes && limit_->maxEntryBytes < descriptorBytes) {
    std::string text = tooLargeStart(entryBytes, limit_->maxEntryBytes) +
                       "that fit into a journal file of " + std::to_string(limit_->maxFileBytes) +
                       " bytes";
    if (limit_->unreadable.empty()) {
      text += " (" + limit_->setting + "= for " + limit_->directory + ")";
    } else {
      text +=
          ", the smallest journald makes (its settings are unknown: " + limit_->unreadable + ")";
    }
    return base::Failure(std::move(text), kTooLargeErrorType);
  }
  // An entry of exactly the limit passes. Without a limit_, this is the only check left.
  if (entryBytes <= descriptorBytes) return std::nullopt;
  std::string text = tooLargeStart(entryBytes, descriptorBytes) + "journald ";
  if (descriptorBytes == kMaxDescriptorEntryBytes) {
    text += "reads from a file descriptor";
  } else if (journald_.version != 0) {
    text += std::to_string(journald_.version) +
            " reads from a file descriptor of a user other than root";
  } else {
    text += "reads from a file descriptor of a user other than root (its version is unknown)";
  }
  return base::Failure(std::move(text), kTooLargeErrorType);
}

base::Result<void> JournalWriter::sendEntry(std::string_view message, int priority,
                                            const std::map<std::string, std::string>& fields) {
  // Without a socket nothing is built: the failure is the same on every call.
  base::Result<ClientSocket::Endpoint> client = socket_.get();
  if (!client) return std::unexpected(client.error());
  base::Result<Entry> entry = buildEntry(message, priority, fields);
  if (!entry) return std::unexpected(entry.error());
  // Measures the built entry, not just `message`, so it has to come after buildEntry.
  if (std::optional<base::Failure> refused = tooLarge(entry->size())) {
    return std::unexpected(std::move(*refused));
  }
  return submitEntry(*client, socketPath_, entry->pieces());
}

}  // namespace journal
