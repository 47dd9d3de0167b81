// Placeholder: replaced by the journal writer.
#include "journal/writer.hpp"

namespace journal {
diag::Result<void> sendEntry(std::string_view, int, const std::map<std::string, std::string>&,
                             std::string_view) {
  return std::unexpected(diag::Failure("could not initialize socket to journald"));
}
}  // namespace journal
