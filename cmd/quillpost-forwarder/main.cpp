// quillpost-forwarder: the resident forwarder the other programs hand their
// Sentry envelopes to. It keeps each envelope in its spool, synced, until the
// service has answered it, retrying through outages:
//
//   quillpost-forwarder [--spool DIR] [--journal-socket PATH]
//   quillpost-forwarder --status [--spool DIR]
//
// quillpost-forwarder.socket starts it (socket activation, descriptor 3) as
// a user of its own, with its state directory as the spool ($STATE_DIRECTORY).
//
// The run: the command line; the settings (the system's file: which DSNs it
// takes, the spool's bounds); the status command, which ends there; the
// socket systemd passed; the spool, whose leftovers of a crash are cleaned
// up; the drain thread (drain.hpp); the listener (listener.hpp) until SIGTERM
// or SIGINT; the drain's stop. Exit status 2 for a wrong command line, 1 when
// the service cannot start, 0 after a stop.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "app/version.hpp"
#include "base/field_names.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "base/random.hpp"
#include "base/time_text.hpp"
#include "base/unique_fd.hpp"
#include "cmd/quillpost-forwarder/drain.hpp"
#include "cmd/quillpost-forwarder/listener.hpp"
#include "cmd/quillpost-forwarder/spool.hpp"
#include "config/loader.hpp"
#include "diag/logline.hpp"
#include "journal/writer.hpp"
#include "transport/curl.hpp"
#include "transport/http_transport.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: quillpost-forwarder [--status] [--spool DIR] [--journal-socket PATH]\n";
constexpr std::string_view kDefaultSpool = "/var/lib/quillpost-forwarder";
constexpr std::string_view kIdentifier = "quillpost-forwarder";

struct Options {
  bool status = false;
  bool version = false;
  std::string spool;
  std::string journalSocket = std::string(journal::kJournalSocketPath);
};

std::optional<Options> readCommandLine(std::span<char* const> args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--status") {
      options.status = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if ((arg == "--spool" || arg == "--journal-socket") && i + 1 < args.size()) {
      (arg == "--spool" ? options.spool : options.journalSocket) = args[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The spool: --spool, else the first of systemd's $STATE_DIRECTORY, else the
// package's default.
std::string spoolDirectory(const Options& options, const base::Host& host) {
  if (!options.spool.empty()) return options.spool;
  if (std::optional<std::string_view> state = host.nonEmptyVariable("STATE_DIRECTORY")) {
    return std::string(state->substr(0, state->find(':')));
  }
  return std::string(kDefaultSpool);
}

void print(std::string_view text) { diag::writeAll(STDOUT_FILENO, text); }

// The status command: the spool's depth and oldest item from its files, and
// each DSN's last success and failure from the status file the drain keeps.
int showStatus(const std::string& directory, const base::Host& host,
               const base::FileSystem& files) {
  base::Result<std::vector<forwarder::SpoolItem>> items = forwarder::Spool::scan(directory);
  if (!items) {
    diag::writeDiagnosticLine(host, "Error reading the spool",
                              {{"error", items.error().message()}});
    return 1;
  }
  std::uint64_t bytes = 0;
  std::optional<absl::Time> oldest;
  std::map<std::string, std::size_t> byEndpoint;
  for (const forwarder::SpoolItem& item : *items) {
    bytes += item.envelopeBytes;
    if (!oldest || item.received < *oldest) oldest = item.received;
    base::Result<transport::Dsn> dsn = transport::parseDsn(item.dsn);
    ++byEndpoint[dsn ? forwarder::endpointOf(*dsn) : "(unreadable DSN)"];
  }
  std::string text = "spool " + directory + ": " + std::to_string(items->size()) + " envelopes, " +
                     std::to_string(bytes) + " bytes";
  if (oldest) {
    text += ", oldest received " + base::formatRfc3339(*oldest, 0, base::Fraction::kNone) + " (" +
            std::to_string(absl::ToInt64Seconds(host.now() - *oldest)) + " s ago)";
  }
  text += "\n";
  for (const auto& [endpoint, count] : byEndpoint) {
    text += "waiting " + endpoint + " " + std::to_string(count) + "\n";
  }
  if (base::Result<std::string> status = files.readFile(directory + "/status", 1 << 20)) {
    text += *status;
  }
  print(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);

  const std::optional<Options> options = readCommandLine(std::span<char* const>(argv, argc));
  if (!options) {
    diag::writeAll(STDERR_FILENO, kUsage);
    return 2;
  }
  if (options->version) {
    base::Result<std::string> version = app::programVersion();
    print(std::string(kIdentifier) + " " + (version ? *version : "unknown") + "\n");
    return 0;
  }

  std::expected<config::Configuration, config::LoadFailure> configuration =
      config::loadConfiguration(config::defaultConfig, host, files);
  if (!configuration) {
    diag::writeDiagnosticLine(host, "Error loading configuration",
                              {{"error", configuration.error().failure.message()}});
    return 1;
  }
  const std::string spoolDir = spoolDirectory(*options, host);
  if (options->status) return showStatus(spoolDir, host, files);

  base::Result<base::UniqueFd> listening = forwarder::activatedSocket(host.environment, ::getpid());
  if (!listening) {
    diag::writeDiagnosticLine(host, "Error starting", {{"error", listening.error().message()}});
    return 1;
  }

  forwarder::SpoolLimits limits;
  if (configuration->forwarder.spoolMaxBytes > 0) {
    limits.maxBytes = configuration->forwarder.spoolMaxBytes;
  }
  if (configuration->forwarder.spoolMaxAgeSeconds > 0) {
    limits.maxAge = absl::Seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(configuration->forwarder.spoolMaxAgeSeconds, INT32_MAX)));
  }
  base::Result<std::unique_ptr<forwarder::Spool>> spool =
      forwarder::Spool::open(spoolDir, limits, host.clock);
  if (!spool) {
    diag::writeDiagnosticLine(host, "Error opening the spool",
                              {{"error", spool.error().message()}});
    return 1;
  }

  // The forwarder's own lines go to the journal; when it cannot take them,
  // to standard error, which systemd gives the journal too.
  journal::JournalWriter journalWriter(files, options->journalSocket);
  const forwarder::Notify notify = [&](std::string_view message,
                                       const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> all = fields;
    all.emplace(base::field::kSyslogIdentifier, kIdentifier);
    if (base::Result<void> sent = journalWriter.sendEntry(message, journal::kPriorityInfo, all);
        !sent) {
      diag::writeDiagnosticLine(host, message, {{"journal", sent.error().message()}});
    }
  };
  for (const std::string& damage : (*spool)->damaged()) {
    notify("quillpost-forwarder passed over damaged spool data: " + damage, {});
  }
  notify("quillpost-forwarder started with " + std::to_string((*spool)->summary().depth) +
             " envelopes in its spool",
         {{std::string(base::field::kForwarderDepth), std::to_string((*spool)->summary().depth)}});

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  base::UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));

  std::mt19937_64 jitter(base::randomNumber());
  forwarder::Drain drain(
      **spool,
      {.makeSender =
           [&host](const transport::Dsn& dsn) {
             transport::CurlSettings settings =
                 transport::curlSettingsFromEnvironment(dsn, host.environment);
             return transport::makeCurlSender(std::move(settings));
           },
       .clock = host.clock,
       .random = [&jitter] { return std::uniform_real_distribution<double>(0, 1)(jitter); },
       .notify = notify,
       .statusFile = spoolDir + "/status"});
  if (!drain.start()) {
    diag::writeDiagnosticLine(host, "Error starting",
                              {{"error", "the drain thread did not start"}});
    return 1;
  }
  const forwarder::AdmissionRules rules{.systemDsn = configuration->sentry.dsn,
                                        .allowUserDsns = configuration->forwarder.allowUserDsns};
  const forwarder::FullNotice onFull = [&](const base::Failure& refusal) {
    notify(
        "quillpost-forwarder refuses envelopes, whose senders send them directly: " +
            refusal.message(),
        {{std::string(base::field::kForwarderDepth), std::to_string((*spool)->summary().depth)}});
  };
  base::Result<void> served =
      forwarder::serve(listening->get(), stopFd.get(), **spool, rules, onFull);
  drain.stop();
  if (!served) {
    diag::writeDiagnosticLine(host, "Error serving", {{"error", served.error().message()}});
    return 1;
  }
  return 0;
}
