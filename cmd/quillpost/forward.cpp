#include "cmd/quillpost/forward.hpp"

#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>

#include "base/field_names.hpp"
#include "base/quote.hpp"
#include "diag/logline.hpp"
#include "mail/body.hpp"
#include "mail/mime_body.hpp"

namespace quillpost {

base::Result<void> forwardMail(const Run& run, mail::MailReader& reader,
                               const EntryAdditions& additions, ForwardOutcome& outcome) {
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) {
    outcome.emptyInput = header.error().type() == mail::kEndOfInputType;
    diag::writeDiagnosticLine(run.host, "Error reading message from stdin",
                              {{"error", header.error().message()}});
    return std::unexpected(base::Failure::wrap("readMessage: ", header.error()));
  }

  if (additions.fromWithoutHeader && !header->contains("From")) {
    (*header)["From"] = {*additions.fromWithoutHeader};
  }
  const std::string& version = run.sharedFields.at(std::string(base::field::kVersion));
  mail::EntryFields fields =
      mail::buildEntryFields(version, *header, additions.destination, run.host);
  for (const auto& [name, value] : run.sharedFields) fields[name] = value;
  for (const auto& [name, value] : additions.fields) fields[name] = value;
  // The front end's reader keeps the header as it came: no field of it is lost.
  if (const std::string_view text = reader.headerText(); !text.empty()) {
    fields[std::string(base::field::kHeader)] = text;
  }

  // Recorded whatever Sentry's switch says: it travels with any failure event.
  run.client.recordBreadcrumb({.type = "info",
                               .category = "main",
                               .level = "info",
                               .message = "Mail header parsed",
                               .data = mail::lowerCasedCopy(fields)});

  base::Result<std::string> text =
      reader.readBody(additions.decodeBody ? mail::MailReader::BodyEnds::kAsTheyCame
                                           : mail::MailReader::BodyEnds::kTrimmed);
  if (!text) {
    diag::writeDiagnosticLine(run.host, "Error reading message body",
                              {{"error", text.error().message()}});
    return std::unexpected(text.error());
  }
  if (additions.decodeBody) {
    // Decoded before trimming: a soft line break or an encoded blank may sit
    // at either end.
    const mail::BodyDecoding decoding = mail::decodeForReading(*header, *text);
    if (!decoding.undone.empty()) fields[std::string(base::field::kBodyDecoded)] = decoding.undone;
    mail::trimUnicodeSpace(*text);
  }

  outcome.dispatched = app::dispatch({.message = *text, .fields = fields}, run.sinks, run.host);
  if (outcome.dispatched.refusal) return std::unexpected(*outcome.dispatched.refusal);
  return {};
}

ForwardOutcome forwardCatchingExceptions(const Run& run, mail::MailReader& reader,
                                         const EntryAdditions& additions) {
  ForwardOutcome outcome;
  // Our own code throws nothing; the libraries and the allocator may.
  try {
    base::Result<void> forwarded = forwardMail(run, reader, additions, outcome);
    if (!forwarded) outcome.caught = forwarded.error();
  } catch (const std::exception& e) {
    outcome.caught = reporting::PrintedValue{boost::core::demangle(typeid(e).name()) + "{" +
                                             base::quoted(e.what()) + "}"};
  }
  return outcome;
}

}  // namespace quillpost
