/*
 * Carries one mail from the reader to the sinks and builds the entry's fields on the way.
 * forwardCatchingExceptions is the outer call: it runs forwardMail inside a try block and puts a
 * failure or exception into the outcome. forwardMail reads the header before the body, since the
 * fields come from the header and the rules look at both. A matching rule changes fields and
 * priority through applyRule, and dispatch comes last so that the sinks get the finished entry.
 */
#include "cmd/quillpost/forward.hpp"

#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>

#include "base/field_names.hpp"
#include "base/quote.hpp"
#include "diag/logline.hpp"
#include "journal/writer.hpp"
#include "mail/body.hpp"
#include "mail/mime_body.hpp"
#include "reporting/event_ids.hpp"

namespace quillpost {

base::Result<void> forwardMail(const Run& run, mail::MailReader& reader,
                               const EntryAdditions& additions, ForwardOutcome& outcome) {
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) {
    // Only the end-of-input type means there was no mail; main's front end then exits with 0
    // instead of 75.
    outcome.emptyInput = header.error().type() == mail::kEndOfInputType;
    diag::writeDiagnosticLine(run.host, "Error reading message from stdin",
                              {{"error", header.error().message()}});
    return std::unexpected(base::Failure::wrap("readMessage: ", header.error()));
  }

  // Must precede buildEntryFields, which works from the header, or the fallback sender would not
  // reach the entry.
  if (additions.fromWithoutHeader && !header->contains("From")) {
    (*header)["From"] = {*additions.fromWithoutHeader};
  }
  // at() throws std::out_of_range when the version is absent, so the shared fields must hold it
  // even if it is empty.
  const std::string& version = run.sharedFields.at(std::string(base::field::kVersion));
  mail::EntryFields fields =
      mail::buildEntryFields(version, *header, additions.destination, run.host);
  // Later writes win: shared fields replace what the mail gave under the same name, and additions
  // replace shared fields.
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

  int priority = journal::kPriorityInfo;
  // Uses find because operator[] would add an empty field to the entry when the mail lacks one.
  // The views point into fields and are needed only for the matching, before applyRule changes the
  // map.
  const auto fieldText = [&fields](std::string_view name) -> std::string_view {
    const auto found = fields.find(std::string(name));
    return found == fields.end() ? std::string_view() : std::string_view(found->second);
  };
  if (const config::Rule* rule =
          config::firstMatchingRule(run.rules, {.from = fieldText(base::field::kFrom),
                                                .subject = fieldText(base::field::kSubject),
                                                .body = *text})) {
    priority = applyRule(*rule, fields, run.client);
  }

  outcome.dispatched = app::dispatch({.message = *text, .priority = priority, .fields = fields},
                                     run.sinks, run.host);
  // A refusal noted only in a sink's receipt does not fail the forwarding; main looks through the
  // receipts for it.
  if (outcome.dispatched.refusal) return std::unexpected(*outcome.dispatched.refusal);
  return {};
}

int applyRule(const config::Rule& rule, mail::EntryFields& fields, reporting::Client& client) {
  fields[std::string(base::field::kJob)] = rule.job;
  fields[std::string(base::field::kResult)] = config::ruleResultName(rule.result);
  fields[std::string(base::field::kRule)] = rule.name;
  if (!rule.monitor.empty()) {
    // One check-in for the mail, its final status at once: the job has run.
    const std::string id = reporting::newEventId();
    // Captured before dispatch, so the client has the check-in even when a sink then refuses the
    // mail. A warning counts as kOk here, while the entry keeps the rule's own result name.
    client.captureCheckIn({.checkInId = id,
                           .monitorSlug = rule.monitor,
                           .status = rule.result == config::RuleResult::kError
                                         ? reporting::CheckInStatus::kError
                                         : reporting::CheckInStatus::kOk,
                           .durationSeconds = std::nullopt,
                           .monitorConfig = std::nullopt});
    fields[std::string(base::field::kMonitor)] = rule.monitor;
    fields[std::string(base::field::kRunId)] = id;
  }
  return config::rulePriority(rule.result);
}

ForwardOutcome forwardCatchingExceptions(const Run& run, mail::MailReader& reader,
                                         const EntryAdditions& additions) {
  // Lives outside the try block so that progress recorded before a throw is still returned.
  ForwardOutcome outcome;
  // Our own code throws nothing; the libraries and the allocator may.
  try {
    base::Result<void> forwarded = forwardMail(run, reader, additions, outcome);
    if (!forwarded) outcome.caught = forwarded.error();
  } catch (const std::exception& e) {
    // typeid on the reference gives the thrown type, not std::exception: running out of memory
    // prints as std::bad_alloc with the quoted what() text in braces.
    outcome.caught = reporting::PrintedValue{boost::core::demangle(typeid(e).name()) + "{" +
                                             base::quoted(e.what()) + "}"};
  }
  return outcome;
}

}  // namespace quillpost
