#include "cmd/quillpost/run.hpp"

#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>

#include "base/quote.hpp"
#include "diag/logline.hpp"
#include "mail/fields.hpp"

namespace quillpost {

base::Result<void> deliverMail(const Run& run, mail::MailReader& reader,
                               const std::optional<std::string>& destination) {
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) {
    diag::writeDiagnosticLine(run.host, "Error reading message from stdin",
                              {{"error", header.error().message()}});
    return std::unexpected(base::Failure::wrap("readMessage: ", header.error()));
  }

  const mail::EntryFields fields =
      mail::buildEntryFields(run.version, *header, destination, run.host);

  // Recorded whatever Sentry's switch says: it travels with any failure event.
  run.client.recordBreadcrumb({.type = "info",
                               .category = "main",
                               .level = "info",
                               .message = "Mail header parsed",
                               .data = mail::lowerCasedCopy(fields)});

  base::Result<std::string> text = reader.readBody();
  if (!text) {
    diag::writeDiagnosticLine(run.host, "Error reading message body",
                              {{"error", text.error().message()}});
    return std::unexpected(text.error());
  }

  return deliverEntry(run, *text, fields);
}

base::Result<void> deliverEntry(const Run& run, std::string_view text,
                                const std::map<std::string, std::string>& fields) {
  if (run.configuration.destinations.sentryEnabled) run.client.captureMessage(text);

  if (run.configuration.destinations.journalEnabled) {
    base::Result<void> sent = run.journal.sendEntry(text, journal::kPriorityInfo, fields);
    if (!sent) {
      diag::writeDiagnosticLine(run.host, "Error sending to journal",
                                {{"error", sent.error().message()}});
      return std::unexpected(sent.error());
    }
  }
  return {};
}

std::optional<reporting::Caught> deliverCatchingExceptions(
    const Run& run, mail::MailReader& reader, const std::optional<std::string>& destination) {
  // Our own code throws nothing; the libraries and the allocator may.
  try {
    base::Result<void> delivered = deliverMail(run, reader, destination);
    if (!delivered) return delivered.error();
    return std::nullopt;
  } catch (const std::exception& e) {
    return reporting::PrintedValue{boost::core::demangle(typeid(e).name()) + "{" +
                                   base::quoted(e.what()) + "}"};
  }
}

}  // namespace quillpost
