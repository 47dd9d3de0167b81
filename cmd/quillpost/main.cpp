// quillpost: reads one mail on standard input and forwards its body to the
// systemd journal and/or to Sentry. It is called the way a mail submission
// command is (cron pipes job output into `quillpost root`).
//
// The run has three phases. Start-up (settings, version, reporting client) ends
// in a fatal stop with exit status 2 on any failure. Delivery (read the mail,
// hand it to the destinations) writes a diagnostic line on failure and skips
// the rest. Closing (recover step, then flush) runs on every way out of
// delivery, and the exit status is then 0.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include <unistd.h>

#include <boost/core/demangle.hpp>

#include "cmd/quillpost/config.hpp"
#include "cmd/quillpost/version.hpp"
#include "diag/failure.hpp"
#include "diag/fatal.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/writer.hpp"
#include "mail/message.hpp"
#include "reporting/client.hpp"

namespace {

constexpr std::chrono::milliseconds kFlushTimeout = std::chrono::seconds(10);

// Steps 4 to 9: the mail from standard input to the destinations. Each failing
// step writes its diagnostic line and returns the failure to be reported.
diag::Result<void> deliverMail(const std::string& version, std::optional<std::string> destination) {
  mail::FdSource stdinSource(STDIN_FILENO, "/dev/stdin");
  diag::Result<mail::Message> message = mail::readMessage(stdinSource);
  if (!message) {
    diag::writeDiagnosticLine("Error reading message from stdin",
                              {{"error", message.error().message()}});
    return std::unexpected(diag::Failure::wrap("readMessage: ", message.error()));
  }

  mail::EntryFields fields = mail::buildEntryFields(version, message->header, destination);

  // Recorded whatever SentryEnabled says: it travels with any failure event.
  reporting::recordBreadcrumb({.type = "info",
                               .category = "main",
                               .level = "info",
                               .message = "Mail header parsed",
                               .data = mail::lowerCasedCopy(fields)});

  diag::Result<std::string> text = mail::readMessageText(*message, stdinSource);
  if (!text) {
    diag::writeDiagnosticLine("Error reading message body", {{"error", text.error().message()}});
    return std::unexpected(text.error());
  }

  if (quillpost::config.Destinations.SentryEnabled) reporting::captureMessage(*text);

  if (quillpost::config.Destinations.JournalEnabled) {
    diag::Result<void> sent = journal::sendEntry(*text, 6, fields);
    if (!sent) {
      diag::writeDiagnosticLine("Error sending to journal", {{"error", sent.error().message()}});
      return std::unexpected(sent.error());
    }
  }
  return {};
}

// Runs delivery and hands back whatever ended it early: a failure it returned,
// or anything thrown on the way (an allocation failure on a huge mail, say).
std::optional<reporting::Caught> deliverCatchingAll(const std::string& version,
                                                    std::optional<std::string> destination) {
  try {
    diag::Result<void> delivered = deliverMail(version, std::move(destination));
    if (!delivered) return delivered.error();
    return std::nullopt;
  } catch (const diag::Failure& failure) {
    return failure;
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return std::string(text);
  } catch (const std::exception& e) {
    return reporting::PrintedValue{boost::core::demangle(typeid(e).name()) + "{" + diag::quoted(e.what()) + "}"};
  } catch (...) {
    return reporting::PrintedValue{"unknown exception"};
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a caller may have closed 0, 1 or 2.
  diag::ensureStandardDescriptors();

  // Start-up: every failure here is a fatal stop.
  quillpost::mustInitConfig();
  std::string version = quillpost::mustGetVersion();
  if (diag::Result<void> started =
          reporting::start({.dsn = quillpost::config.Sentry.DSN, .release = version});
      !started) {
    diag::fatalStop(diag::Failure::wrap("sentry.init: ", started.error()));
  }

  // Delivery: the first argument, if any, only names the recipient.
  std::optional<std::string> destination;
  if (argc > 1) destination = argv[1];
  std::optional<reporting::Caught> caught = deliverCatchingAll(version, std::move(destination));

  // Closing actions: on every way out of delivery, the recover step first.
  reporting::recover(caught);
  if (!reporting::flush(kFlushTimeout)) {
    // A request is still in flight: leave without running exit handlers, which
    // could tear down the HTTP library under the delivery worker's feet.
    std::_Exit(0);
  }
  return 0;
}
