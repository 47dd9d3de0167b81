/*
 * Reads one mail, turns its header into entry fields and hands text and fields to Sentry and the
 * journal as the configuration's switches say. deliverCatchingExceptions wraps deliverMail, which
 * ends in deliverEntry; deliverEntry also works alone for a message already made. They share one
 * DeliveryOutcome, filled step by step, so it shows how far the delivery came even after a
 * failure.
 */
#include "cmd/quillpost/run.hpp"

#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>

#include "base/quote.hpp"
#include "diag/logline.hpp"
#include "mail/fields.hpp"

namespace quillpost {
namespace {

// The entry field that holds the header block as it came (front end only).
constexpr std::string_view kHeaderField = "HEADER";

}  // namespace

base::Result<void> deliverMail(const Run& run, mail::MailReader& reader,
                               const EntryAdditions& additions, DeliveryOutcome& outcome) {
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) {
    // Set before the return and only for the end-of-input type, so that empty input can be told
    // from a read that broke.
    outcome.emptyInput = header.error().type() == mail::kEndOfInputType;
    diag::writeDiagnosticLine(run.host, "Error reading message from stdin",
                              {{"error", header.error().message()}});
    return std::unexpected(base::Failure::wrap("readMessage: ", header.error()));
  }

  if (additions.fromWithoutHeader && !header->contains("From")) {
    (*header)["From"] = {*additions.fromWithoutHeader};
  }
  mail::EntryFields fields =
      mail::buildEntryFields(run.version, *header, additions.destination, run.host);
  // Additions replace fields of the same name that the mail gave; HEADER, written after them,
  // would replace an addition of that name.
  for (const auto& [name, value] : additions.fields) fields[name] = value;
  // The front end's reader keeps the header as it came: no field of it is lost.
  if (const std::string_view text = reader.headerText(); !text.empty()) {
    fields[std::string(kHeaderField)] = text;
  }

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

  return deliverEntry(run, *text, fields, outcome);
}

// Sentry comes before the journal, whose failure returns at once: by then the message event is
// captured and its ID is in the outcome. With both switches off nothing is sent and the call
// succeeds.
base::Result<void> deliverEntry(const Run& run, std::string_view text,
                                const std::map<std::string, std::string>& fields,
                                DeliveryOutcome& outcome) {
  if (run.configuration.destinations.sentryEnabled) {
    outcome.sentryEventId = run.client.captureMessage(text);
  }

  if (run.configuration.destinations.journalEnabled) {
    base::Result<void> sent = run.journal.sendEntry(text, journal::kPriorityInfo, fields);
    if (!sent) {
      diag::writeDiagnosticLine(run.host, "Error sending to journal",
                                {{"error", sent.error().message()}});
      return std::unexpected(sent.error());
    }
    // Reached only after sendEntry succeeded, so a failed or throwing write leaves the flag false.
    outcome.storedInJournal = true;
  }
  return {};
}

DeliveryOutcome deliverCatchingExceptions(const Run& run, mail::MailReader& reader,
                                          const EntryAdditions& additions) {
  DeliveryOutcome outcome;
  // Our own code throws nothing; the libraries and the allocator may.
  try {
    base::Result<void> delivered = deliverMail(run, reader, additions, outcome);
    if (!delivered) outcome.caught = delivered.error();
  } catch (const std::exception& e) {
    // The name is that of the type actually thrown, so a std::length_error is told apart from a
    // std::bad_alloc.
    outcome.caught = reporting::PrintedValue{boost::core::demangle(typeid(e).name()) + "{" +
                                             base::quoted(e.what()) + "}"};
  }
  return outcome;
}

}  // namespace quillpost
