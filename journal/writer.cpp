#include "journal/writer.hpp"

#include <utility>

#include "journal/entry.hpp"

namespace journal {

JournalWriter::JournalWriter(std::string socketPath) : socketPath_(std::move(socketPath)) {}

base::Result<void> JournalWriter::sendEntry(std::string_view message, int priority,
                                            const std::map<std::string, std::string>& fields) {
  // Without a socket nothing is built: the failure is the same on every call.
  base::Result<ClientSocket::Endpoint> client = socket_.get();
  if (!client) return std::unexpected(client.error());
  base::Result<std::string> entry = buildEntry(message, priority, fields);
  if (!entry) return std::unexpected(entry.error());
  return submitEntry(*client, socketPath_, *entry);
}

}  // namespace journal
