/*
 * Picks one of two readings of the arguments, depending on whether frontEndName finds a front end.
 * Without one, the first argument goes straight into a RunRequest. With one, parseSendmailCommand
 * reads the rest, and a usage error or a mode that needs no mail becomes a finished app::Answer.
 */
#include "cmd/quillpost/command_line.hpp"

#include <vector>

#include "cmd/quillpost/sendmail_command.hpp"

namespace quillpost {

std::variant<RunRequest, app::Answer> readCommandLine(std::span<char* const> argv,
                                                      std::string_view executedPath,
                                                      CallingUser callingUser) {
  const std::string_view argv0 = argv.empty() || argv[0] == nullptr ? "" : argv[0];
  const std::optional<std::string_view> frontEnd = frontEndName(argv0, executedPath);
  if (!frontEnd) {
    RunRequest run;
    if (argv.size() > 1) run.destination = argv[1];
    return run;
  }

  // An empty argv has no program name to skip, and adding 1 to its begin() would step past the
  // end.
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const auto command = parseSendmailCommand(*frontEnd, args);
  if (!command) {
    app::Answer answer;
    answer.standardError = std::string(*frontEnd) + ": " + command.error().text + "\n";
    answer.status = kSendmailUsageStatus;
    return answer;
  }
  switch (command->mode) {
    case SendmailMode::kPrintQueue: {
      app::Answer answer;
      answer.standardOutput = std::string(kNoQueueNotice) + "\n";
      return answer;
    }
    case SendmailMode::kInitialiseAliases:
      return app::Answer{};
    case SendmailMode::kDeliver:
      break;
  }
  RunRequest run;
  if (!command->recipients.empty()) run.destination = command->recipients.front();
  run.loneDotEnds = command->loneDotEnds;
  run.headerRule = mail::HeaderRule::kTransportAgent;
  run.frontEnd = std::string(*frontEnd);
  // Called only after the early returns, so usage errors and the modes without mail never ask for
  // the user.
  run.fromWithoutHeader = fromWithoutHeader(*command, callingUser());
  return run;
}

}  // namespace quillpost
