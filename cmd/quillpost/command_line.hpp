// What the command line asks of a run. Under its own name quillpost takes no
// options: its first argument, if any, is the recipient. Called as sendmail,
// quillpost-sendmail, mailq or newaliases (a link of the quillpost-mta
// package), it takes sendmail's command line (sendmail_command.hpp), so that
// the programs that hand their mail to /usr/sbin/sendmail reach it unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/answer.hpp"
#include "cmd/quillpost/sendmail_command.hpp"
#include "mail/reader.hpp"

namespace quillpost {

// A run that reads one mail from standard input.
struct RunRequest {
  // The DESTINATION field: the first argument, or sendmail's first recipient.
  std::optional<std::string> destination;
  // A line holding only "." ends the input (sendmail without -i).
  bool loneDotEnds = false;
  // Where the header block ends: the front end reads as a mail transport
  // agent does, so that plain text is never lost.
  mail::HeaderRule headerRule = mail::HeaderRule::kStrict;
  // The front end's name the program was called as ("sendmail" or
  // "quillpost-sendmail"): the QUILLPOST_FRONT_END field of the entry, the
  // front end's start-up without a fatal stop and its exit status 75 when
  // the mail was stored nowhere. Nothing under quillpost's own name.
  std::optional<std::string> frontEnd;
  // FROM when the header block has no From field: for the front end, made of
  // -f and -F, with the calling user as the address when -f is not given;
  // nothing under quillpost's own name.
  std::optional<std::string> fromWithoutHeader;
};

// Names the user who runs the program (sendmail_command.hpp's callingUserName).
using CallingUser = std::string (*)();

// Reads `argv` (argv[0] first) of a program started as `executedPath` (the
// path given to execve; "" when unknown). Under quillpost's own name this is
// always a run. The front end answers some command lines without reading any
// mail: the empty queue (mailq), nothing to do (newaliases), or a command
// line it cannot serve. For the front end, a wrong command line is an answer on
// standard error, "NAME: <what is wrong>", with sendmail's usage status 64.
// `callingUser` is asked only for the front end's run.
std::variant<RunRequest, app::Answer> readCommandLine(std::span<char* const> argv,
                                                      std::string_view executedPath,
                                                      CallingUser callingUser = callingUserName);

}  // namespace quillpost
