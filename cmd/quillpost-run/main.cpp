// quillpost-run: runs one job, typically from a crontab line, and makes sure
// that someone learns how it went: its output becomes one journal entry, and
// with a Sentry DSN configured its start and end become check-ins of a cron
// monitor, a failure an error event.
//
//   0 3 * * * quillpost-run --monitor nightly-backup --schedule '0 3 * * *' --
//   /usr/local/bin/backup
//
// The job always runs, whatever the settings, Sentry or the journal do: the
// runner's own problems are diagnostic lines on standard error, never a
// reason to skip the job or to change its exit status, which is the runner's.
// The runner prints nothing else, so cron mails nothing, unless the entry
// could not be written: then its message (the kept output, or the summary
// line) goes to standard output, for cron to mail.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/errors.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "base/quote.hpp"
#include "cmd/quillpost-run/bounded_output.hpp"
#include "cmd/quillpost-run/job.hpp"
#include "cmd/quillpost-run/options.hpp"
#include "cmd/quillpost-run/report.hpp"
#include "cmd/quillpost/version.hpp"
#include "config/loader.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/writer.hpp"
#include "reporting/client.hpp"
#include "reporting/event_ids.hpp"

namespace {

constexpr std::chrono::milliseconds kFlushTimeout = std::chrono::seconds(10);

// The settings as quillpost loads them; on a failure, the line quillpost
// writes before its fatal stop, and the built-in settings (journal on, no
// DSN but SENTRY_DSN's).
config::Configuration loadSettings(const base::Host& host, const base::FileSystem& files) {
  std::expected<config::Configuration, config::LoadFailure> loaded =
      config::loadConfiguration(config::defaultConfig, host, files);
  if (loaded) return std::move(*loaded);
  diag::writeDiagnosticLine(host, "Error reading configuration file",
                            {{"path", loaded.error().filePath.value_or("")},
                             {"error", loaded.error().failure.message()}});
  config::Configuration defaults;
  defaults.destinations.journalEnabled = true;
  return defaults;
}

}  // namespace

int main(int argc, char** argv) {
  diag::ensureStandardDescriptors();
  // Before any thread starts: the delivery worker must not take these.
  const runner::ForwardedSignals signals;
  diag::ignoreFailedWriteSignals();

  const base::Result<std::string> version = quillpost::programVersion();
  const std::string release = version ? *version : "";

  std::variant<runner::RunnerOptions, runner::Answer> read = runner::readRunnerOptions(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), version ? *version : "(devel)");
  if (const auto* answer = std::get_if<runner::Answer>(&read)) {
    diag::writeAll(STDOUT_FILENO, answer->standardOutput);
    diag::writeAll(STDERR_FILENO, answer->standardError);
    return answer->status;
  }
  const runner::RunnerOptions& options = std::get<runner::RunnerOptions>(read);

  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);
  for (const std::string& problem : options.problems) {
    diag::writeDiagnosticLine(host, "Ignoring option", {{"error", problem}});
  }
  const config::Configuration settings = loadSettings(host, files);

  // Sentry, when a DSN is configured; without one, a client that sends nothing.
  reporting::Client* client = nullptr;
  base::Result<std::unique_ptr<reporting::Client>> started =
      reporting::Client::start({.dsn = settings.sentry.dsn, .release = release}, host, files);
  if (started) {
    // Never destroyed, as in quillpost: the worker may still be sending when
    // the process exits.
    static reporting::Client* const kClient = started->release();
    client = kClient;
  } else {
    diag::writeDiagnosticLine(host, "Error starting Sentry",
                              {{"error", started.error().message()}});
  }

  const std::string slug = options.monitor.value_or(runner::monitorSlugFor(options.command));
  reporting::CheckIn checkIn{.checkInId = reporting::newEventId(),
                             .monitorSlug = slug,
                             .status = reporting::CheckInStatus::kInProgress,
                             .durationSeconds = std::nullopt,
                             .monitorConfig = options.monitorConfig};
  // Handed to the delivery worker: the job starts without waiting for it.
  if (client) client->captureCheckIn(checkIn);

  // The job.
  const absl::Time startedAt = host.now();
  runner::BoundedOutput output(options.maxOutput);
  const runner::JobOutcome outcome =
      runner::runJob(options.command, signals, [&](std::string_view chunk) {
        output.append(chunk);
        if (options.passOutput) diag::writeAll(STDOUT_FILENO, chunk);
      });
  const int status = runner::exitStatusFor(outcome);
  const runner::RunRecord run{.command = options.command,
                              .monitorSlug = slug,
                              .outcome = outcome,
                              .startedAt = startedAt,
                              .zone = host.localZone,
                              .outputBytes = output.totalBytes(),
                              .droppedBytes = output.droppedBytes(),
                              .version = release};
  const std::string summary = runner::summaryLine(options.command, outcome);
  if (outcome.kind == runner::JobOutcome::Kind::kNotStarted) {
    diag::writeDiagnosticLine(host, "Error running the job",
                              {{"command", base::shellCommandLine(options.command)},
                               {"error", base::systemText(outcome.code)}});
  }
  std::string kept = std::move(output).take();

  // Sentry: the check-in's end, and on failure the event, linked by the trace ID.
  if (client) {
    checkIn.status =
        runner::failed(outcome) ? reporting::CheckInStatus::kError : reporting::CheckInStatus::kOk;
    checkIn.durationSeconds = std::chrono::duration<double>(outcome.duration).count();
    client->captureCheckIn(checkIn);
    if (runner::failed(outcome)) client->captureEvent(runner::failureEvent(run, kept));
  }

  // The journal entry. When it cannot be written, its message goes to cron
  // instead (unless --pass-output printed it already).
  if (runner::wantsEntry(options.entry, outcome, run.outputBytes)) {
    // The output, or the summary line when there is none.
    const bool silent = run.outputBytes == 0;
    const std::string message = silent ? summary + "\n" : std::move(kept);
    bool written = false;
    if (settings.destinations.journalEnabled) {
      journal::JournalWriter journal(files);
      const base::Result<void> sent =
          journal.sendEntry(silent ? std::string_view(summary) : std::string_view(message),
                            runner::entryPriority(outcome), runner::entryFields(run));
      written = sent.has_value();
      if (!sent) {
        diag::writeDiagnosticLine(host, "Error sending to journal",
                                  {{"error", sent.error().message()}});
      }
    }
    if (!written && (silent || !options.passOutput)) diag::writeAll(STDOUT_FILENO, message);
  }

  if (client && client->delivers()) {
    // Whether or not a request is still in flight, leave without running exit
    // handlers: they would tear the HTTP library down under the delivery
    // worker's feet, and have each library loaded for Sentry (libcurl, its TLS
    // and compression libraries) free its state, which costs more than the
    // run's own work. Everything the run writes is written already.
    static_cast<void>(client->flush(kFlushTimeout));
    std::_Exit(status);
  }
  return status;
}
