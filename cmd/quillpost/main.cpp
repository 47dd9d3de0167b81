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
#include <sys/auxv.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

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

// The path this program was started as, which may differ from argv[0].
std::string_view executedPath() {
  const auto path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
}

constexpr std::chrono::milliseconds kFlushTimeout = std::chrono::seconds(10);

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

  // The outside world, read once: environment, clock, local zone, host name.
  const base::Host host = base::processHost();

  // Start-up: the settings, the version and the reporting client. Each failure
  // here is a fatal stop, before standard input is read.
  std::expected<config::Configuration, config::LoadFailure> loaded =
      config::loadConfiguration(config::defaultConfig, host, config::HostFileSystem(host));
  if (!loaded) {
    if (const std::optional<std::string>& path = loaded.error().filePath) {
      diag::writeDiagnosticLine(host, "Error reading configuration file",
                                {{"path", *path}, {"error", loaded.error().failure.message()}});
    }
    diag::fatalStop(loaded.error().failure);
  }
  const config::Configuration configuration = std::move(*loaded);

  const base::Result<std::string> version = quillpost::programVersion();
  if (!version) diag::fatalStop(version.error());

  base::Result<std::unique_ptr<reporting::Client>> started =
      reporting::Client::start({.dsn = configuration.sentry.dsn, .release = *version}, host);
  if (!started) diag::fatalStop(base::Failure::wrap("sentry.init: ", started.error()));
  // Never destroyed, on purpose: the process may exit right after the flush
  // while the delivery worker still has a request in flight, and no destructor
  // may race with that worker or wait for it. Held by a static, so that leak
  // checkers see it kept rather than lost.
  static reporting::Client* const kClient = started->release();
  reporting::Client& client = *kClient;

  // Delivery: the mail on standard input to the destinations.
  mail::MailReader reader(
      std::make_unique<quillpost::LoneDotSource>(
          std::make_unique<mail::FdSource>(STDIN_FILENO, "/dev/stdin"), runRequest.loneDotEnds),
      kMaxMailBytes, runRequest.headerRule);
  journal::JournalWriter journal;
  const quillpost::Run run{host, configuration, *version, client, journal};
  const std::optional<reporting::Caught> caught =
      quillpost::deliverCatchingExceptions(run, reader, runRequest.destination);

  // Closing actions, on every way out of delivery: the recover step first.
  client.recover(caught);
  if (!client.flush(kFlushTimeout)) {
    // A request is still in flight: leave without running exit handlers, which
    // could tear down the HTTP library under the delivery worker's feet.
    std::_Exit(0);
  }
  return 0;
}
