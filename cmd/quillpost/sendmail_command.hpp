// The sendmail front end's command line: what a program that hands its mail to
// /usr/sbin/sendmail (cron, mail, mdadm, unattended-upgrades, ...) asks for.
//
//   std::optional<std::string_view> name = quillpost::frontEndName(argv[0], executedPath);
//   if (name) {
//     std::vector<std::string> args(argv + 1, argv + argc);
//     auto command = quillpost::parseSendmailCommand(*name, args);
//     if (!command) { print "<name>: " + command.error().text; exit kSendmailUsageStatus; }
//   }
//
// The options follow sendmail's: single letters after "-", several of them
// may share one argument ("-ti"), and an option's value is either the rest of
// its argument ("-froot") or the next argument ("-f root"). Options end at the
// first argument that does not begin with "-" (or is "-" alone), or after
// "--"; the arguments from there on are the recipients, even those beginning
// with "-".
//
// Accepted:
//   -bm           deliver the mail read from standard input (the default)
//   -bp           print the queue (also the default when called as mailq)
//   -bi, -I       initialise the aliases (also when called as newaliases)
//   -i            a line holding only "." does not end the input
//   -t            the recipients are (also) in the header block; accepted and
//                 ignored, since the entry's TO is the header's To anyway
//   -f ADDR, -r ADDR   envelope sender          -F NAME   the sender's full name
//                 (both make FROM when the header block has no From field)
//   -o X, -oX     a sendmail option letter with its value: "-oi" is -i, the
//                 others (-oem, -odi, -om, ...) are accepted and ignored
//   -O NAME=VALUE a sendmail option by name: IgnoreDots is -i, the others are
//                 ignored
//   -B TYPE, -N DSN, -R RET, -V ENVID, -h HOPS, -L TAG, -p PROTOCOL, -A c|m,
//   -v, -n, -m, -G, -U            accepted and ignored
//   -q[VALUE]     restricts the listing with -bp; alone it asks for a queue run
// Anything else is a usage error: the other -b modes (-bs, -bd, -bt, -bv, ...),
// a queue run, options this front end does not know (-C, -d, -X, ...) and
// long options ("--help").
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/answer.hpp"

namespace quillpost {

// What the command asks the front end to do.
enum class SendmailMode {
  kDeliver,            // read one mail from standard input and hand it on
  kPrintQueue,         // list the queue, which is always empty
  kInitialiseAliases,  // rebuild the aliases, of which there are none
};

struct SendmailCommand {
  SendmailMode mode = SendmailMode::kDeliver;
  // The arguments after the options, as given: one argument may name several
  // addresses ("ops@example.com,root", as cron passes its MAILTO).
  std::vector<std::string> recipients;
  // Whether a line holding only "." ends the input, as it does for sendmail
  // unless -i, -oi or -O IgnoreDots is given.
  bool loneDotEnds = true;
  std::optional<std::string> envelopeSender;  // -f or -r, the last one given
  std::optional<std::string> fullName;        // -F, the last one given
};

// A command line the front end cannot serve is an app::UsageProblem: its
// option the one at fault, as the text shows it ("-Z", "--help", "-bs"), and
// its text one line that names the option, such as "invalid option -- 'Z'"
// or "operation mode -bs (SMTP on standard input) is not supported"; the
// caller prefixes the name it was called as and exits with
// kSendmailUsageStatus. What it echoes of the command line is quoted as
// diagnostic lines quote values (base/quote.hpp), so both are always valid
// UTF-8: a letter stands between single quotes when it is printable ASCII and
// as "\xHH" otherwise, a longer text bare when quoteIfNeeded leaves it bare,
// else in double quotes.

// sendmail's status for a wrong command line (EX_USAGE in <sysexits.h>).
inline constexpr int kSendmailUsageStatus = 64;

// What the front end prints for -bp and mailq. Its first words are those of
// other MTAs' empty listing, which monitoring scripts look for.
inline constexpr std::string_view kNoQueueNotice =
    "Mail queue is empty (quillpost keeps no queue: each mail is handed on as it arrives)";

// The name the front end answers to when the program is called as `argv0`
// and `executedPath` (the path given to execve, from getauxval(AT_EXECFN); ""
// when unknown): the base name of the first of the two that is "sendmail",
// "quillpost-sendmail", "mailq" or "newaliases". Nothing for any other name,
// "quillpost" among them: the program then keeps its own behaviour. The path
// matters for a caller that runs /usr/sbin/sendmail under an argv[0] of its
// own choosing; the callers recorded in tests/cmd/quillpost/sendmail_cases pass
// "sendmail" or "/usr/sbin/sendmail".
std::optional<std::string_view> frontEndName(std::string_view argv0, std::string_view executedPath);

// The FROM of a mail whose header block has no From field, as a transport
// agent writes the From field it adds: "NAME <ADDR>" with -F and -f, "ADDR"
// with -f alone; without -f the address is `callingUser` (callingUserName):
// "NAME <USER>" with -F, "USER" alone.
std::string fromWithoutHeader(const SendmailCommand& command, std::string_view callingUser);

// The user who runs the program, as a transport agent names the sender of a
// mail that names none: the name of the real user ID in the password
// database, or the ID as a number when the database has no entry for it or
// cannot be read.
std::string callingUserName();

// The same for the user ID `uid`.
std::string userName(uid_t uid);

// Parses the arguments (argv[1] onward) of a call under `name` (what
// frontEndName returned): "mailq" starts in printQueue mode, "newaliases" in
// initialiseAliases mode, any other name in deliver mode, and a -b option
// changes the mode. Fails, with the option named, on
//   "invalid option -- 'X'"                      an option it does not know;
//   "unrecognized option '--NAME'"               a long option (it has none);
//   "option requires an argument -- 'X'"         -f, -o, ... as the last argument;
//   "invalid operation mode -bX"                 a -b letter sendmail does not have;
//   "operation mode -bX (WHAT) is not supported" -bs, -bd, -bD, -bt, -bv, -ba,
//                                                -bh, -bH, -bP;
//   "queue runs (-qVALUE) are not supported: there is no queue"
//                                                -q without -bp or mailq.
// Without -t and without recipients it still succeeds: the mail is handed on
// without a destination rather than lost.
[[nodiscard]] std::expected<SendmailCommand, app::UsageProblem> parseSendmailCommand(
    std::string_view name, std::span<const std::string> args);

}  // namespace quillpost
