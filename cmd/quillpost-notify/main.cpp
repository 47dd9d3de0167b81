// quillpost-notify: reports a systemd unit's failure, or its recovery after a
// reported failure, through quillpost's destinations (the journal and/or
// Sentry), as one report written here, not piped through a mail:
//
//   quillpost-notify [--user] failure|recovery UNIT
//
// quillpost-notify@.service runs it for each unit that says
// OnFailure=quillpost-notify@%n.service, quillpost-notify-recovery@.service
// for OnSuccess=; the twins in the user manager's unit folder pass --user.
//
// The run: the command line; the storm window (storm.hpp), which may fold the
// event into an earlier report and end the run at once; start-up
// (app/startup.hpp: a broken setting is a diagnostic line, and the built-in
// defaults serve); the report's parts from systemd; the dispatch step; the
// closing actions. Exit status 2 for a wrong command line, 0 otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/answer.hpp"
#include "app/closing.hpp"
#include "app/sinks.hpp"
#include "app/startup.hpp"
#include "base/field_names.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "base/time_text.hpp"
#include "cmd/quillpost-notify/report.hpp"
#include "cmd/quillpost-notify/sections.hpp"
#include "cmd/quillpost-notify/storm.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/writer.hpp"
#include "reporting/client.hpp"

namespace {

constexpr std::string_view kUsage = "usage: quillpost-notify [--user] failure|recovery UNIT\n";

struct Request {
  notify::Manager manager = notify::Manager::kSystem;
  bool recovery = false;
  std::string unit;
};

std::optional<Request> readCommandLine(std::span<char* const> args) {
  Request request;
  std::size_t next = 1;
  if (next < args.size() && std::string_view(args[next]) == "--user") {
    request.manager = notify::Manager::kUser;
    ++next;
  }
  if (args.size() != next + 2) return std::nullopt;
  const std::string_view mode = args[next];
  if (mode != "failure" && mode != "recovery") return std::nullopt;
  request.recovery = mode == "recovery";
  request.unit = args[next + 1];
  if (!notify::isUnitName(request.unit)) return std::nullopt;
  return request;
}

// A handler of a handler's failure: reporting it could go on without end
// when the drop-in that attaches the handler to every unit lacks its guard.
bool isHandlerOfHandler(std::string_view unit) {
  for (std::string_view handler : {"quillpost-notify@", "quillpost-notify-recovery@"}) {
    if (unit.starts_with(handler)) {
      const std::string_view instance = unit.substr(handler.size());
      return instance.starts_with("quillpost-notify@") ||
             instance.starts_with("quillpost-notify-recovery@");
    }
  }
  return false;
}

// The folder of the units' storm state: /run/quillpost-notify for the
// system's manager, $XDG_RUNTIME_DIR/quillpost-notify for a user's.
std::string stateDirectory(notify::Manager manager, const base::Host& host) {
  if (manager == notify::Manager::kSystem) return "/run/quillpost-notify";
  if (std::optional<std::string_view> runtime = host.nonEmptyVariable("XDG_RUNTIME_DIR")) {
    return std::string(*runtime) + "/quillpost-notify";
  }
  return "/run/user/" + std::to_string(::getuid()) + "/quillpost-notify";
}

// Who the report is from and to, as a mail from cron would name them.
std::string recipient(notify::Manager manager, const base::Host& host) {
  if (manager == notify::Manager::kSystem) return "root";
  if (std::optional<std::string_view> user = host.nonEmptyVariable("USER")) {
    return std::string(*user);
  }
  return std::to_string(::getuid());
}

// The outcome of the run that triggered the handler, as the manager passes it
// to a unit started by OnFailure= or OnSuccess= of exactly one unit.
notify::UnitOutcome outcomeFromEnvironment(const base::Host& host) {
  auto value = [&](std::string_view name) { return std::string(host.variable(name).value_or("")); };
  return {.result = value("MONITOR_SERVICE_RESULT"),
          .exitCode = value("MONITOR_EXIT_CODE"),
          .exitStatus = value("MONITOR_EXIT_STATUS"),
          .invocationId = value("MONITOR_INVOCATION_ID")};
}

}  // namespace

int main(int argc, char** argv) {
  diag::ensureStandardDescriptors();
  diag::ignoreFailedWriteSignals();

  const std::optional<Request> request =
      readCommandLine(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (!request) {
    return app::give({.standardOutput = "", .standardError = std::string(kUsage), .status = 2});
  }
  const std::string& unit = request->unit;
  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);
  if (isHandlerOfHandler(unit)) {
    diag::writeAll(STDOUT_FILENO, unit + ": a report handler's own handler; not reported\n");
    return 0;
  }

  // The storm window: most failures of a flapping unit end here, quickly.
  absl::Duration window = notify::kDefaultWindow;
  if (std::optional<std::string_view> text = host.nonEmptyVariable("QUILLPOST_NOTIFY_WINDOW")) {
    base::Result<absl::Duration> parsed = notify::parseWindow(*text);
    if (parsed) {
      window = *parsed;
    } else {
      diag::writeDiagnosticLine(host, "Error reading QUILLPOST_NOTIFY_WINDOW",
                                {{"error", parsed.error().message()}});
    }
  }
  const absl::Time now = host.now();
  base::Result<notify::Decision> decision = notify::updateStateFile(
      files, stateDirectory(request->manager, host) + "/" + unit, [&](notify::StormState& state) {
        return request->recovery ? notify::onSuccess(state, now, window)
                                 : notify::onFailure(state, now, window);
      });
  if (!decision) {
    // Without its state the window cannot hold: report rather than stay quiet.
    diag::writeDiagnosticLine(host, "Error keeping the report state",
                              {{"error", decision.error().message()}});
    decision = notify::Decision{.report = true, .folded = 0, .previousReport = std::nullopt};
  }
  if (!decision->report) {
    diag::writeAll(STDOUT_FILENO, unit + (request->recovery ? ": success" : ": failure") +
                                      " not reported (a report is recent or none is due)\n");
    return 0;
  }

  // Start-up as the front end's: a broken setting is a diagnostic line, and
  // the report goes out with the built-in defaults.
  base::Result<app::Started> started =
      app::startUp(app::StartupPolicy::kBuiltInDefaults, host, files);
  if (!started) diag::fatalStop(started.error());
  reporting::Client& client = started->client;

  // The report.
  const notify::UnitProperties properties = notify::readUnitProperties(request->manager, unit);
  const notify::UnitOutcome outcome =
      notify::completedOutcome(outcomeFromEnvironment(host), properties);
  const std::string hostName = host.hostName.value_or("localhost");
  const std::string subject =
      request->recovery ? notify::recoverySubject(hostName, unit)
                        : notify::failureSubject(hostName, unit, outcome, decision->folded);
  std::string body;
  if (request->recovery) {
    body += unit + " succeeded after a reported failure.\n\n";
  }
  if (const std::string note =
          notify::foldedNote(unit, decision->folded, decision->previousReport, host.localZone);
      !note.empty()) {
    body += note + "\n\n";
  }
  if (!request->recovery) {
    const auto started = properties.find("ExecMainStartTimestamp");
    body += notify::logSection(request->manager, unit, outcome.invocationId,
                               started != properties.end() ? started->second : "", host.localZone) +
            "\n";
  }
  body += notify::statusSection(request->manager, unit);
  if (const std::string times = notify::restartsAndTimes(properties); !times.empty()) {
    body += "\n" + times;
  }

  const std::string who = recipient(request->manager, host);
  std::map<std::string, std::string> fields =
      notify::reportFields(unit, outcome, request->recovery, decision->folded);
  fields.merge(app::sharedFields(*started));
  namespace field = base::field;
  const std::string from =
      who + (request->manager == notify::Manager::kUser ? " (systemd --user)" : " (systemd)");
  fields.emplace(field::kFrom, from);
  fields.emplace(field::kTo, who);
  fields.emplace(field::kDestination, who);
  fields.emplace(field::kSubject, subject);
  fields.emplace(field::kDate, base::formatRfc3339(now, host.localZone, base::Fraction::kNone));

  // Dispatch, then the closing actions.
  client.recordBreadcrumb({.type = "info",
                           .category = "main",
                           .level = "info",
                           .message = "Unit report built",
                           .data = fields});
  journal::JournalWriter journal(files);
  const std::vector<std::unique_ptr<app::Sink>> sinks =
      app::configuredSinks(started->configuration, client, journal);
  // The subject opens the message too, so that a listing of the journal's
  // messages shows what each report is about.
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const std::string message = subject + "\n\n" + body;
  // Nothing more on standard output: it is the handler's own journal stream,
  // and the report stands there once, with its fields.
  const app::Dispatched dispatched = app::dispatch(
      {.message = message, .priority = notify::reportPriority(request->recovery), .fields = fields},
      sinks, host);
  const std::optional<reporting::Caught> caught =
      dispatched.refusal ? std::optional<reporting::Caught>(*dispatched.refusal) : std::nullopt;
  static_cast<void>(app::closeRun(client, caught));
  app::exitProcess(0, client);
}
