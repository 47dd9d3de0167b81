#include "journal/writer.hpp"

#include "journal/client.hpp"
#include "journal/entry.hpp"

namespace journal {
namespace {

// The process's one client socket. Never destroyed: it is kept open to the end
// of the process, whatever other threads still do at exit.
ClientSocket& processSocket() {
  static ClientSocket* const socket = new ClientSocket();
  return *socket;
}

}  // namespace

diag::Result<void> sendEntry(std::string_view message, int priority,
                             const std::map<std::string, std::string>& fields,
                             std::string_view socketPath) {
  // Without a socket nothing is built: the failure is the same on every call.
  auto client = processSocket().get();
  if (!client) return std::unexpected(client.error());
  auto entry = buildEntry(message, priority, fields);
  if (!entry) return std::unexpected(entry.error());
  return submitEntry(*client, socketPath, *entry);
}

}  // namespace journal
