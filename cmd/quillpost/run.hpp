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

// Reads the mail from `reader` and hands it to the destinations the
// configuration switches on: reads the header block, builds the entry fields
// (DESTINATION from `destination`, the first argument), records the breadcrumb
// "Mail header parsed", reads the body, captures it as a message event when
// Sentry is on, and writes the journal entry when the journal is on. The first
// step that fails writes its diagnostic line and ends the delivery. Fails with
//   "readMessage: " + the reader's failure (its cause), after the line
//     "Error reading message from stdin";
//   the body's read failure, after "Error reading message body";
//   the journal writer's failure, after "Error sending to journal".
[[nodiscard]] base::Result<void> deliverMail(const Run& run, mail::MailReader& reader,
                                             const std::optional<std::string>& destination);

// Hands a message already made to the destinations the configuration switches
// on: captures `text` as a message event when Sentry is on, and writes it with
// `fields` as a journal entry when the journal is on. Fails with the journal
// writer's failure, after the diagnostic line "Error sending to journal".
[[nodiscard]] base::Result<void> deliverEntry(const Run& run, std::string_view text,
                                              const std::map<std::string, std::string>& fields);

// deliverMail, and what ended it early: its failure, or an exception thrown on
// the way (running out of memory on a huge mail, say) in its printed form.
// Nothing when the delivery went through.
std::optional<reporting::Caught> deliverCatchingExceptions(
    const Run& run, mail::MailReader& reader, const std::optional<std::string>& destination);

}  // namespace quillpost
