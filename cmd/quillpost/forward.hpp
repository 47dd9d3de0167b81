// The mail's way from standard input to the dispatch step: the header block,
// the entry fields, the breadcrumb, the body, then the sinks (app/sinks.hpp).
// main runs it between start-up and the closing actions.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/sinks.hpp"
#include "base/failure.hpp"
#include "base/host.hpp"
#include "config/rules.hpp"
#include "mail/fields.hpp"
#include "mail/reader.hpp"
#include "reporting/client.hpp"

namespace quillpost {

// What forwarding uses; main owns all of it.
struct Run {
  const base::Host& host;
  // The fields every entry carries (app::sharedFields): QUILLPOST_VERSION
  // and, when start-up went on without something, QUILLPOST_STARTUP_ERROR.
  const std::map<std::string, std::string>& sharedFields;
  reporting::Client& client;
  std::span<const std::unique_ptr<app::Sink>> sinks;
  // The mail rules, in the order they are tried (config::loadRules).
  std::span<const config::Rule> rules = {};
};

// What the command line adds to the entry.
struct EntryAdditions {
  // DESTINATION: the first argument, or the front end's first recipient.
  std::optional<std::string> destination;
  // FROM when the header block has no From field (the front end's -f and -F).
  std::optional<std::string> fromWithoutHeader;
  // Fields added as they are: QUILLPOST_FRONT_END.
  mail::EntryFields fields;
  // The body as a mail reader shows it (mail::decodeForReading), with
  // QUILLPOST_BODY_DECODED saying what was undone: the front end's. Under
  // quillpost's own name the body stays as it came.
  bool decodeBody = false;
};

// How far forwarding came.
struct ForwardOutcome {
  // What ended it early: its failure, or an exception thrown on the way
  // (running out of memory on a huge mail, say) in its printed form.
  std::optional<reporting::Caught> caught;
  // Standard input was empty: there was no mail to forward.
  bool emptyInput = false;
  // The sinks' answers, when the mail reached them.
  app::Dispatched dispatched;
};

// Reads the mail from `reader` and hands it to the run's sinks: reads the
// header block, builds the entry fields (with the shared fields, `additions`,
// and HEADER, the header's lines as they came, when the reader keeps them:
// the front end's), records the breadcrumb "Mail header parsed", reads the
// body (decoded first when `additions` asks for it, then trimmed), applies
// the first of the run's rules that the mail matches (applyRule) and
// dispatches it. The first step that fails writes its diagnostic
// line and ends forwarding. Records its progress in `outcome`. Fails with
//   "readMessage: " + the reader's failure (its cause), after the line
//     "Error reading message from stdin";
//   the body's read failure, after "Error reading message body";
//   a sink's refusal (the journal writer's failure, after "Error sending to
//     journal").
[[nodiscard]] base::Result<void> forwardMail(const Run& run, mail::MailReader& reader,
                                             const EntryAdditions& additions,
                                             ForwardOutcome& outcome);

// What a matching rule does to the mail's entry: PRIORITY from its result
// (returned), QUILLPOST_JOB, QUILLPOST_RESULT and QUILLPOST_RULE in `fields`;
// with a monitor, a check-in ("ok" for ok and warning, "error" for error)
// captured through `client` and its slug and ID in QUILLPOST_MONITOR and
// QUILLPOST_RUN_ID.
int applyRule(const config::Rule& rule, mail::EntryFields& fields, reporting::Client& client);

// forwardMail, with what ended it early, a failure or an exception, in the
// outcome's `caught`.
ForwardOutcome forwardCatchingExceptions(const Run& run, mail::MailReader& reader,
                                         const EntryAdditions& additions);

}  // namespace quillpost
