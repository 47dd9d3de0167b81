// quillpost: reads one mail on standard input and forwards its body to the
// systemd journal and/or to Sentry. It is called the way a mail submission
// command is (cron pipes job output into `quillpost root`).
//
// Called as sendmail (a link of the quillpost-mta package) it takes sendmail's
// command line instead (command_line.hpp).
//
// The run has three phases. Start-up (settings, version, reporting client) ends
// in a fatal stop with exit status 2 on any failure. Delivery (read the mail,
// hand it to the destinations) writes a diagnostic line on failure and skips
// the rest. Closing (recover step, then flush) runs on every way out of
// delivery, and the exit status is then 0.
//
// The front end must not lose a mail that its caller would otherwise keep: a
// start-up failure writes its line and the run goes on with the built-in
// defaults (the failure in the entry's QUILLPOST_STARTUP_ERROR), and a mail
// that no destination stored ends with sendmail's EX_TEMPFAIL, 75, on which
// mail(1) keeps it in ~/dead.letter and cron logs the status.
#include <sys/auxv.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/file_system.hpp"
#include "base/host.hpp"
#include "cmd/quillpost/command_line.hpp"
#include "cmd/quillpost/run.hpp"
#include "cmd/quillpost/sendmail_input.hpp"
#include "cmd/quillpost/version.hpp"
#include "config/loader.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/limits.hpp"
#include "journal/writer.hpp"
#include "mail/reader.hpp"
#include "mail/source.hpp"
#include "reporting/client.hpp"

namespace {

// sendmail's status for a mail it could not take now (EX_TEMPFAIL in
// <sysexits.h>): the caller keeps the mail.
constexpr int kFrontEndNotStoredStatus = 75;

// The path this program was started as, which may differ from argv[0].
std::string_view executedPath() {
  const auto path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
}

constexpr std::chrono::milliseconds kFlushTimeout = std::chrono::seconds(10);

// The built-in default settings, as config::defaultConfig sets them, for a
// front-end run whose settings cannot be loaded.
config::Configuration builtInDefaults() {
  config::Configuration defaults;
  defaults.destinations.journalEnabled = true;
  defaults.destinations.sentryEnabled = false;
  return defaults;
}

// The front end's exit status: EX_TEMPFAIL when there was a mail, a
// destination was switched on, and none stored it; otherwise 0. With both
// destinations off the mail is dropped as configured, not lost.
int frontEndStatus(const config::Configuration& configuration,
                   const quillpost::DeliveryOutcome& outcome, const reporting::Client& client) {
  const config::Configuration::Destinations& on = configuration.destinations;
  if (outcome.emptyInput || (!on.journalEnabled && !on.sentryEnabled)) return 0;
  if (outcome.storedInJournal) return 0;
  if (outcome.sentryEventId && client.wasAccepted(*outcome.sentryEventId)) return 0;
  return kFrontEndNotStoredStatus;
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
  const std::variant<quillpost::RunRequest, quillpost::ImmediateAnswer> request =
      quillpost::readCommandLine(std::span<char* const>(argv, static_cast<std::size_t>(argc)),
                                 executedPath());
  if (const auto* answer = std::get_if<quillpost::ImmediateAnswer>(&request)) {
    diag::writeAll(STDOUT_FILENO, answer->standardOutput);
    diag::writeAll(STDERR_FILENO, answer->standardError);
    return answer->status;
  }
  const quillpost::RunRequest& runRequest = std::get<quillpost::RunRequest>(request);

  // The outside world, read once: environment, clock, local zone, host name;
  // and the one door to files.
  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);

  const bool frontEnd = runRequest.frontEnd.has_value();
  quillpost::EntryAdditions additions{.destination = runRequest.destination,
                                      .fromWithoutHeader = runRequest.fromWithoutHeader,
                                      .fields = {}};
  if (frontEnd) additions.fields["QUILLPOST_FRONT_END"] = *runRequest.frontEnd;
  // The front end's start-up failures, which do not stop it.
  std::string startUpFailures;
  const auto goOnWithout = [&](const base::Failure& failure, std::string_view line) {
    if (!line.empty()) diag::writeDiagnosticLine(host, line, {{"error", failure.message()}});
    startUpFailures += (startUpFailures.empty() ? "" : "; ") + failure.message();
  };

  // Start-up: the settings, the version and the reporting client. Each failure
  // here is a fatal stop, before standard input is read; the front end writes
  // it as a diagnostic line and goes on with the built-in defaults instead.
  std::expected<config::Configuration, config::LoadFailure> loaded =
      config::loadConfiguration(config::defaultConfig, host, files);
  if (!loaded) {
    const std::optional<std::string>& path = loaded.error().filePath;
    if (path) {
      diag::writeDiagnosticLine(host, "Error reading configuration file",
                                {{"path", *path}, {"error", loaded.error().failure.message()}});
    }
    if (!frontEnd) diag::fatalStop(loaded.error().failure);
    goOnWithout(loaded.error().failure, path ? "" : "Error loading configuration");
    loaded = builtInDefaults();
  }
  // Written again only when the front end falls back to the built-in defaults.
  config::Configuration configuration = std::move(*loaded);

  base::Result<std::string> version = quillpost::programVersion();
  if (!version) {
    if (!frontEnd) diag::fatalStop(version.error());
    goOnWithout(version.error(), "Error reading version");
    version = std::string();
  }

  base::Result<std::unique_ptr<reporting::Client>> started =
      reporting::Client::start({.dsn = configuration.sentry.dsn, .release = *version}, host, files);
  if (!started) {
    const base::Failure failure = base::Failure::wrap("sentry.init: ", started.error());
    if (!frontEnd) diag::fatalStop(failure);
    goOnWithout(failure, "Error starting Sentry");
    // The built-in defaults: the journal on, and no DSN, with which the client
    // starts inert; SENTRY_DSN may be the bad one.
    configuration = builtInDefaults();
    base::Host withoutDsn = host;
    withoutDsn.environment.erase("SENTRY_DSN");
    started = reporting::Client::start({.dsn = "", .release = *version}, withoutDsn, files);
    if (!started) diag::fatalStop(failure);
  }
  if (!startUpFailures.empty()) additions.fields["QUILLPOST_STARTUP_ERROR"] = startUpFailures;
  // Never destroyed, on purpose: the process may exit right after the flush
  // while the delivery worker still has a request in flight, and no destructor
  // may race with that worker or wait for it. Held by a static, so that leak
  // checkers see it kept rather than lost.
  static reporting::Client* const kClient = started->release();
  reporting::Client& client = *kClient;

  // Delivery: the mail on standard input to the destinations. sendmail without
  // -i reads it only up to a line holding only ".".
  std::unique_ptr<mail::ByteSource> input =
      std::make_unique<mail::FdSource>(STDIN_FILENO, "/dev/stdin");
  if (runRequest.loneDotEnds) input = std::make_unique<quillpost::LoneDotSource>(std::move(input));
  mail::MailReader reader(std::move(input), kMaxMailBytes, runRequest.headerRule);
  journal::JournalWriter journal(files);
  const quillpost::Run run{host, configuration, *version, client, journal};
  const quillpost::DeliveryOutcome outcome =
      quillpost::deliverCatchingExceptions(run, reader, additions);

  // Closing actions, on every way out of delivery: the recover step first.
  client.recover(outcome.caught);
  const bool flushed = client.flush(kFlushTimeout);
  int status = 0;
  if (frontEnd) {
    status = frontEndStatus(configuration, outcome, client);
    // Sentry alone, and it did not take the mail: no line said so yet.
    if (status != 0 && !outcome.caught) {
      diag::writeDiagnosticLine(host, "Error sending to Sentry",
                                {{"error", flushed ? "the service did not take the event"
                                                   : "no answer from the service in time"}});
    }
  }
  if (!flushed) {
    // A request is still in flight: leave without running exit handlers, which
    // could tear down the HTTP library under the delivery worker's feet.
    std::_Exit(status);
  }
  return status;
}
