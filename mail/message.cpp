// Placeholder: replaced by the mail reader.
#include "mail/message.hpp"

namespace mail {
FdSource::FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
// Returns 0 without touching the buffer, which a caller that takes 0 as the end of input sees as
// an empty source.
diag::Result<size_t> FdSource::read(char*, size_t) { return 0; }
std::optional<size_t> FdSource::sizeHint() const { return std::nullopt; }
// Fails for every source without reading from it, so no Message comes out to pass on.
diag::Result<Message> readMessage(ByteSource&) { return std::unexpected(diag::Failure("EOF")); }
std::string headerValue(const HeaderBlock&, std::string_view) { return ""; }
EntryFields buildEntryFields(std::string_view, const HeaderBlock&, const std::optional<std::string>&) { return {}; }
EntryFields lowerCasedCopy(const EntryFields& f) { return f; }
diag::Result<std::string> readMessageText(Message&, ByteSource&) { return std::string(); }
}  // namespace mail
