// The delivery steps of a run: from the mail on standard input to the
// destinations, after start-up and before the closing actions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/host.hpp"
#include "config/configuration.hpp"
#include "journal/writer.hpp"
#include "mail/fields.hpp"
#include "mail/reader.hpp"
#include "reporting/client.hpp"

namespace quillpost {

// What the delivery steps use; main owns all of it.
struct Run {
  const base::Host& host;
  const config::Configuration& configuration;
  const std::string& version;
  reporting::Client& client;
  journal::JournalWriter& journal;
};

// What the command line and start-up add to the entry.
struct EntryAdditions {
  // DESTINATION: the first argument, or the front end's first recipient.
  std::optional<std::string> destination;
  // FROM when the header block has no From field (the front end's -f and -F).
  std::optional<std::string> fromWithoutHeader;
  // Fields added as they are: QUILLPOST_FRONT_END, QUILLPOST_STARTUP_ERROR.
  mail::EntryFields fields;
};

// How far a delivery came.
struct DeliveryOutcome {
  // What ended it early: its failure, or an exception thrown on the way
  // (running out of memory on a huge mail, say) in its printed form.
  std::optional<reporting::Caught> caught;
  // Standard input was empty: there was no mail to deliver.
  bool emptyInput = false;
  // The journal took the entry.
  bool storedInJournal = false;
  // The message event handed to the reporting client, when Sentry is on.
  std::optional<std::string> sentryEventId;
};

// Reads the mail from `reader` and hands it to the destinations the
// configuration switches on: reads the header block, builds the entry fields
// (with `additions`, and HEADER, the header's lines as they came, when the
// reader keeps them: the front end's), records the breadcrumb "Mail header parsed", reads the
// body, captures it as a message event when Sentry is on, and writes the
// journal entry when the journal is on. The first step that fails writes its
// diagnostic line and ends the delivery. Records its progress in `outcome`.
// Fails with
//   "readMessage: " + the reader's failure (its cause), after the line
//     "Error reading message from stdin";
//   the body's read failure, after "Error reading message body";
//   the journal writer's failure, after "Error sending to journal".
[[nodiscard]] base::Result<void> deliverMail(const Run& run, mail::MailReader& reader,
                                             const EntryAdditions& additions,
                                             DeliveryOutcome& outcome);

// Hands a message already made to the destinations the configuration switches
// on: captures `text` as a message event when Sentry is on, and writes it with
// `fields` as a journal entry when the journal is on. Records its progress in
// `outcome`. Fails with the journal writer's failure, after the diagnostic
// line "Error sending to journal".
[[nodiscard]] base::Result<void> deliverEntry(const Run& run, std::string_view text,
                                              const std::map<std::string, std::string>& fields,
                                              DeliveryOutcome& outcome);

// deliverMail, with what ended it early, a failure or an exception, in the
// outcome's `caught`.
DeliveryOutcome deliverCatchingExceptions(const Run& run, mail::MailReader& reader,
                                          const EntryAdditions& additions);

}  // namespace quillpost
