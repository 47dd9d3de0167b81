// quillpost: reads one mail on standard input and forwards its body to the
// systemd journal and/or to Sentry. It is called the way a mail submission
// command is (cron pipes job output into `quillpost root`).
//
// Called as sendmail (a link of the quillpost-mta package) it takes sendmail's
// command line instead (command_line.hpp).
//
// The run has three phases. Start-up (settings, version, reporting client) ends
// in a fatal stop with exit status 2 on any failure. Forwarding (read the
// mail, hand it to the sinks) writes a diagnostic line on failure and skips
// the rest. Closing (recover step, then flush) runs on every way out of
// forwarding, and the exit status is then 0.
//
// The front end must not lose a mail that its caller would otherwise keep: a
// start-up failure writes its line and the run goes on with the built-in
// defaults (app/startup.hpp; the failure in the entry's
// QUILLPOST_STARTUP_ERROR), and a mail that no sink stored ends with
// sendmail's EX_TEMPFAIL, 75, on which mail(1) keeps it in ~/dead.letter and
// cron logs the status. A broken rules file (config/rules.hpp) is told the
// same way, and the mail is stored as if there were no rules.
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/answer.hpp"
#include "app/closing.hpp"
#include "app/sinks.hpp"
#include "app/startup.hpp"
#include "base/field_names.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "cmd/quillpost/command_line.hpp"
#include "cmd/quillpost/forward.hpp"
#include "cmd/quillpost/sendmail_input.hpp"
#include "config/rules.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/limits.hpp"
#include "journal/writer.hpp"
#include "mail/reader.hpp"
#include "mail/source.hpp"

namespace {

// sendmail's status for a mail it could not take now (EX_TEMPFAIL in
// <sysexits.h>): the caller keeps the mail.
constexpr int kFrontEndNotStoredStatus = 75;

// The path this program was started as, which may differ from argv[0].
std::string_view executedPath() {
  const auto path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
}

// The front end's exit status: EX_TEMPFAIL when there was a mail, a
// destination was switched on, and none stored it; otherwise 0. With both
// destinations off the mail is dropped as configured, not lost.
int frontEndStatus(const config::Configuration& configuration,
                   const quillpost::ForwardOutcome& outcome) {
  const config::Configuration::Destinations& on = configuration.destinations;
  if (outcome.emptyInput || (!on.journalEnabled && !on.sentryEnabled)) return 0;
  return app::anyStored(outcome.dispatched) ? 0 : kFrontEndNotStoredStatus;
}

// What a run reads of standard input at most: the largest entry any journal
// takes, with room for a header block. Sentry takes far less.
constexpr std::uint64_t kMaxMailBytes = journal::kMaxDescriptorEntryBytes + (1 << 20);

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a caller may have closed 0, 1 or 2.
  diag::ensureStandardDescriptors();
  diag::ignoreFailedWriteSignals();

  // The command line: a run, or, for the sendmail front end, an answer at once.
  const std::variant<quillpost::RunRequest, app::Answer> request = quillpost::readCommandLine(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), executedPath());
  if (const auto* answer = std::get_if<app::Answer>(&request)) return app::give(*answer);
  const quillpost::RunRequest& runRequest = std::get<quillpost::RunRequest>(request);

  // The outside world, read once: environment, clock, local zone, host name;
  // and the one door to files.
  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);

  // Start-up: the settings, the version and the reporting client. Under
  // quillpost's own name each failure is a fatal stop, before standard input
  // is read; the front end writes it as a diagnostic line and goes on with
  // the built-in defaults instead.
  const bool frontEnd = runRequest.frontEnd.has_value();
  base::Result<app::Started> started =
      app::startUp(frontEnd ? app::StartupPolicy::kBuiltInDefaults : app::StartupPolicy::kFatalStop,
                   host, files);
  if (!started) diag::fatalStop(started.error());
  reporting::Client& client = started->client;

  // Forwarding: the mail on standard input to the sinks. sendmail without -i
  // reads it only up to a line holding only ".".
  std::unique_ptr<mail::ByteSource> input =
      std::make_unique<mail::FdSource>(STDIN_FILENO, "/dev/stdin");
  if (runRequest.loneDotEnds) input = std::make_unique<quillpost::LoneDotSource>(std::move(input));
  mail::MailReader reader(std::move(input), kMaxMailBytes, runRequest.headerRule);
  journal::JournalWriter journal(files);
  const std::vector<std::unique_ptr<app::Sink>> sinks =
      app::configuredSinks(started->configuration, client, journal);
  std::map<std::string, std::string> shared = app::sharedFields(*started);

  // The mail rules, from the files that exist. A broken file never costs the
  // mail: its line is written, the failure joins QUILLPOST_STARTUP_ERROR, and
  // the mail goes on without rules.
  std::vector<config::Rule> rules;
  if (base::Result<std::vector<config::Rule>> loaded = config::loadRules(files)) {
    rules = std::move(*loaded);
  } else {
    diag::writeDiagnosticLine(host, "Error reading rules file",
                              {{"error", loaded.error().message()}});
    std::string& failures = shared[std::string(base::field::kStartupError)];
    failures += (failures.empty() ? "" : "; ") + loaded.error().message();
  }
  quillpost::EntryAdditions additions{.destination = runRequest.destination,
                                      .fromWithoutHeader = runRequest.fromWithoutHeader,
                                      .fields = {},
                                      .decodeBody = frontEnd};
  if (frontEnd) additions.fields[std::string(base::field::kFrontEnd)] = *runRequest.frontEnd;
  quillpost::ForwardOutcome outcome = quillpost::forwardCatchingExceptions(
      {.host = host, .sharedFields = shared, .client = client, .sinks = sinks, .rules = rules},
      reader, additions);

  // Closing actions, on every way out of forwarding: the recover step first.
  const bool flushed = app::closeRun(client, outcome.caught);
  app::settle(outcome.dispatched, flushed);
  int status = 0;
  if (frontEnd) {
    status = frontEndStatus(started->configuration, outcome);
    // Sentry alone, and it did not take the mail: no line said so yet.
    if (status != 0 && !outcome.caught) {
      for (const app::Receipt& receipt : outcome.dispatched.receipts) {
        if (receipt.refusal) {
          diag::writeDiagnosticLine(host, "Error sending to Sentry",
                                    {{"error", receipt.refusal->message()}});
        }
      }
    }
  }
  app::exitProcess(status, client);
}
