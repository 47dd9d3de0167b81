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
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/answer.hpp"
#include "app/closing.hpp"
#include "app/sinks.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"
#include "base/errors.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "base/quote.hpp"
#include "base/signal_names.hpp"
#include "base/time_text.hpp"
#include "cmd/quillpost-run/bounded_output.hpp"
#include "cmd/quillpost-run/ending.hpp"
#include "cmd/quillpost-run/job.hpp"
#include "cmd/quillpost-run/lock.hpp"
#include "cmd/quillpost-run/options.hpp"
#include "cmd/quillpost-run/report.hpp"
#include "cmd/quillpost-run/timer.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/writer.hpp"
#include "reporting/client.hpp"
#include "reporting/event_ids.hpp"

namespace {

// A run skipped for the lock another run holds: its entry, then the end,
// with kSkippedStatus; Sentry hears nothing of it.
[[noreturn]] void skipRun(const runner::RunnerOptions& options, const std::string& slug,
                          const std::string& runId, const runner::LockHolder& holder,
                          const app::Started& started, const base::FileSystem& files,
                          const base::Host& host) {
  const std::optional<std::chrono::milliseconds> waited =
      options.lock.when == runner::LockWhen::kWait ? options.lock.wait : std::nullopt;
  const std::string line = runner::skippedLine(options.command, slug, holder, waited);
  journal::JournalWriter journal(files);
  std::vector<std::unique_ptr<app::Sink>> sinks;
  const bool wanted = options.entry != runner::EntryWhen::kNever;
  if (wanted && started.configuration.destinations.journalEnabled) {
    sinks.push_back(std::make_unique<app::JournalSink>(journal));
  }
  std::map<std::string, std::string> fields =
      runner::skippedFields(options.command, slug, runId, holder);
  fields.merge(app::sharedFields(started));
  const app::Dispatched dispatched = app::dispatch(
      {.message = line, .priority = 4, .fields = fields, .event = std::nullopt}, sinks, host);
  // Unwritten, the line goes to cron, as a job's output would.
  if (wanted && !app::storedBy(dispatched, "journal")) diag::writeAll(STDOUT_FILENO, line + "\n");
  static_cast<void>(app::closeRun(started.client, std::nullopt));
  app::exitProcess(runner::kSkippedStatus, started.client);
}

}  // namespace

int main(int argc, char** argv) {
  diag::ensureStandardDescriptors();
  // Before any thread starts: the send worker must not take these.
  const runner::ForwardedSignals signals;
  diag::ignoreFailedWriteSignals();

  const base::Result<std::string> version = app::programVersion();
  std::variant<runner::RunnerOptions, app::Answer> read = runner::readRunnerOptions(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), version ? *version : "(devel)");
  if (const auto* answer = std::get_if<app::Answer>(&read)) return app::give(*answer);
  const runner::RunnerOptions& options = std::get<runner::RunnerOptions>(read);

  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);
  for (const app::UsageProblem& problem : options.problems) {
    diag::writeDiagnosticLine(host, "Ignoring option", {{"error", app::problemLine(problem)}});
  }
  // Start-up as the front end's: a broken setting is a diagnostic line, and
  // the built-in defaults serve; the job runs whatever happens here.
  base::Result<app::Started> started = app::startUp(app::StartupPolicy::kBuiltInDefaults, host,
                                                    files, options.environment.value_or(""));
  if (!started) diag::fatalStop(started.error());
  reporting::Client& client = started->client;

  const std::string slug = options.monitor.value_or(runner::monitorSlugFor(options.command));
  // One ID for the run: the check-in's, the entry's and the job's; under
  // systemd the unit's invocation ID, so that the unit's lines and ours meet.
  const std::string runId =
      runner::runIdFor(host.variable("INVOCATION_ID"), reporting::newEventId());

  // The monitor's lock, before anything reaches Sentry: a skipped run sends
  // no check-in (Sentry's check-ins are in_progress, ok and error, each of a
  // run; the run that holds the lock has checked in, and its own end, or
  // max_runtime, tells Sentry how the slot went). A lock that cannot be had
  // is a diagnostic line, and the job runs unlocked.
  std::optional<runner::RunLock> lock;
  if (options.lock.when != runner::LockWhen::kNone) {
    const runner::LockHolder self{
        .runId = runId,
        .pid = std::to_string(::getpid()),
        .since = base::formatRfc3339(host.now(), host.localZone, base::Fraction::kNone)};
    base::Result<runner::LockTaken> taken = runner::takeRunLock(
        runner::lockDirectory(::geteuid()), slug, self, options.lock.when, options.lock.wait);
    if (!taken) {
      diag::writeDiagnosticLine(host, "Running the job without its lock",
                                {{"error", taken.error().message()}});
    } else if (auto* held = std::get_if<runner::RunLock>(&*taken)) {
      lock.emplace(std::move(*held));
    } else if (const auto* stop = std::get_if<runner::LockInterrupted>(&*taken)) {
      diag::writeDiagnosticLine(host, "Stopped waiting for the lock",
                                {{"signal", base::signalFullName(stop->signal)}});
      app::exitProcess(128 + stop->signal, client);
    } else {
      const auto& holder = std::get<runner::LockHolder>(*taken);
      skipRun(options, slug, runId, holder, *started, files, host);
    }
  }

  // --schedule=timer: the schedule is the timer's, when it has a crontab
  // form; otherwise the monitor's settings are not sent, with a line why.
  std::optional<reporting::MonitorConfig> monitorConfig = options.monitorConfig;
  if (options.scheduleFromTimer) {
    base::Result<std::string> schedule = runner::timerSchedule(files, runner::runSystemctl);
    if (schedule) {
      monitorConfig->schedule = reporting::CrontabSchedule{std::move(*schedule)};
    } else {
      diag::writeDiagnosticLine(host, "No schedule from the timer",
                                {{"error", schedule.error().message()}});
      monitorConfig.reset();
    }
  }

  reporting::CheckIn checkIn{.checkInId = runId,
                             .monitorSlug = slug,
                             .status = reporting::CheckInStatus::kInProgress,
                             .durationSeconds = std::nullopt,
                             .monitorConfig = monitorConfig};
  // Handed to the send worker: the job starts without waiting for it.
  // Without a DSN nothing is built.
  client.captureCheckIn(checkIn);

  // The job.
  const absl::Time startedAt = host.now();
  runner::BoundedOutput output(options.maxOutput);
  const runner::JobOutcome outcome =
      runner::runJob(options.command, signals,
                     [&](std::string_view chunk) {
                       output.append(chunk);
                       if (options.passOutput) diag::writeAll(STDOUT_FILENO, chunk);
                     },
                     {.timeout = options.timeout, .killAfter = options.killAfter},
                     {{"QUILLPOST_RUN_ID", runId}, {"QUILLPOST_MONITOR", slug}});
  const int status = runner::exitStatusFor(outcome);
  const runner::RunRecord run{.command = options.command,
                              .monitorSlug = slug,
                              .outcome = outcome,
                              .startedAt = startedAt,
                              .zone = host.localZone,
                              .outputBytes = output.totalBytes(),
                              .droppedBytes = output.droppedBytes(),
                              .version = started->version,
                              .runId = runId,
                              .killAfter = options.killAfter};
  const std::string summary = runner::summaryLine(options.command, outcome, options.killAfter);
  if (outcome.kind == runner::JobOutcome::Kind::kNotStarted) {
    diag::writeDiagnosticLine(host, "Error running the job",
                              {{"command", base::shellCommandLine(options.command)},
                               {"error", base::systemText(outcome.code)}});
  }
  std::string kept = std::move(output).take();

  // Sentry: the check-in's end, and on failure the event, linked by the trace ID.
  checkIn.status =
      runner::failed(outcome) ? reporting::CheckInStatus::kError : reporting::CheckInStatus::kOk;
  checkIn.durationSeconds = std::chrono::duration<double>(outcome.duration).count();
  client.captureCheckIn(checkIn);

  // The entry: the output, or the summary line when there is none. Sentry
  // gets the failure event (a DSN alone decides, as for the check-ins); the
  // journal the entry, when one is wanted and the journal is on. When the
  // journal does not take it, its message goes to cron instead (unless
  // --pass-output printed it already).
  const bool wanted = runner::wantsEntry(options.entry, outcome, run.outputBytes);
  const bool silent = run.outputBytes == 0;
  journal::JournalWriter journal(files);
  std::vector<std::unique_ptr<app::Sink>> sinks;
  if (runner::failed(outcome)) sinks.push_back(std::make_unique<app::SentrySink>(client));
  if (wanted && started->configuration.destinations.journalEnabled) {
    sinks.push_back(std::make_unique<app::JournalSink>(journal));
  }
  std::map<std::string, std::string> fields = runner::entryFields(run);
  fields.merge(app::sharedFields(*started));
  std::optional<nlohmann::json> event;
  if (runner::failed(outcome)) event = runner::failureEvent(run, kept);
  const std::string message = runner::entryMessage(std::move(kept), summary, outcome);
  // From here on a signal ends the runner at once, with the job's status.
  const bool printIfUnwritten = wanted && (silent || !options.passOutput);
  runner::EndOnSignal::arm(signals, status, message, printIfUnwritten);
  const app::Dispatched dispatched =
      app::dispatch({.message = silent ? std::string_view(summary) : std::string_view(message),
                     .priority = runner::entryPriority(outcome),
                     .fields = fields,
                     .event = std::move(event)},
                    sinks, host);
  runner::EndOnSignal::settle(app::storedBy(dispatched, "journal"));

  static_cast<void>(app::closeRun(client, std::nullopt));
  app::exitProcess(status, client);
}
