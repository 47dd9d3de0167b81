/*
 * Checks how the program reads its arguments, which depends on the name it was called by. Under
 * its own name the first argument is the destination and nothing is an option; as sendmail, mailq
 * or newaliases it takes sendmail's options and may answer at once instead of forwarding a mail.
 * outcomeOf() calls readCommandLine and writes either result as one line, so each case is a table
 * row of arguments, executed path and expected text.
 */
#include "cmd/quillpost/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillpost {
namespace {

// Passed as a function, which is how readCommandLine gets the calling user's name.
std::string alice() { return "alice"; }

// What readCommandLine answered, as one line: a run with its destination,
// lone-dot rule, header rule and FROM for a mail without a From field, or an
// answer with its status and texts. The calling user is "alice".
std::string outcomeOf(const std::vector<std::string>& args, std::string_view executedPath) {
  // argv needs writable characters, which the constant arguments do not offer. The pointers lead
  // into these copies, so the copies must be complete before the first pointer is taken and must
  // outlive the call.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  const std::variant<RunRequest, app::Answer> request = readCommandLine(argv, executedPath, alice);
  if (const auto* run = std::get_if<RunRequest>(&request)) {
    // The brackets keep an empty destination, "[]", apart from a missing one, "nobody".
    std::string out = "run to " + (run->destination ? "[" + *run->destination + "]" : "nobody");
    if (run->loneDotEnds) out += ", a lone dot ends";
    if (run->headerRule == mail::HeaderRule::kTransportAgent) out += ", read as an MTA reads";
    if (run->fromWithoutHeader) out += ", from [" + *run->fromWithoutHeader + "]";
    return out;
  }
  const auto& answer = std::get<app::Answer>(request);
  return "answer " + std::to_string(answer.status) + " out [" + answer.standardOutput + "] err [" +
         answer.standardError + "]";
}

// What looks like an option is still a destination here: "-oi" and "-t" are taken as they stand,
// and further arguments, even --help, change nothing. An empty argument is a destination too,
// while an empty argument list gives none.
TEST(ReadCommandLine, UnderItsOwnNameTheFirstArgumentIsTheDestination) {
  const struct {
    std::vector<std::string> args;
    const char* executedPath;
    const char* outcome;
  } kCases[] = {
      {{"quillpost", "root"}, "/usr/bin/quillpost", "run to [root]"},
      {{"quillpost"}, "/usr/bin/quillpost", "run to nobody"},
      {{"quillpost", "-oi", "root", "--help"}, "/usr/bin/quillpost", "run to [-oi]"},
      {{"quillpost", ""}, "", "run to []"},
      {{"/usr/bin/quillpost", "-t"}, "/usr/bin/quillpost", "run to [-t]"},
      {{}, "", "run to nobody"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcomeOf(c.args, c.executedPath), c.outcome);
  }
}

// bsd-mailx's `mail -s` hands sendmail a mail with no From field and no -f:
// its FROM was empty.
TEST(ReadCommandLine, TheFrontEndNamesTheCallingUserWhenTheMailNamesNoSender) {
  // With -F the full name is put before the user, as in "Disk Monitor <alice>"; without it the
  // user's name stands alone.
  const struct {
    std::vector<std::string> args;
    const char* executedPath;
    const char* outcome;
  } kCases[] = {
      {{"sendmail", "-i", "--", "root"},
       "/usr/sbin/sendmail",
       "run to [root], read as an MTA reads, from [alice]"},
      {{"sendmail", "-F", "Disk Monitor", "-i", "root"},
       "/usr/sbin/sendmail",
       "run to [root], read as an MTA reads, from [Disk Monitor <alice>]"},
      // Under quillpost's own name nothing is added.
      {{"quillpost", "root"}, "/usr/bin/quillpost", "run to [root]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcomeOf(c.args, c.executedPath), c.outcome);
  }
}

TEST(ReadCommandLine, AsSendmailItTakesSendmailsCommandLine) {
  // Either the first argument or the executed path is enough to select sendmail's rules: "cron"
  // run from /usr/sbin/sendmail and "sendmail" with an empty path both do. A lone dot ends the
  // mail unless -i or -oi is given, and an address after -f takes the place of the calling user.
  // Of several recipients only the first argument counts, so "ann,bob" and "carl" give "ann,bob".
  // Usage errors end with 64, EX_USAGE of sysexits.h, and begin with the name the caller used.
  const struct {
    std::vector<std::string> args;
    const char* executedPath;
    std::string outcome;
  } kCases[] = {
      {{"sendmail", "-i", "-FCronDaemon", "-oem", "root"},
       "/usr/sbin/sendmail",
       "run to [root], read as an MTA reads, from [CronDaemon <alice>]"},
      {{"sendmail", "-t"},
       "/usr/sbin/sendmail",
       "run to nobody, a lone dot ends, read as an MTA reads, from [alice]"},
      {{"sendmail", "ann,bob", "carl"},
       "",
       "run to [ann,bob], a lone dot ends, read as an MTA reads, from [alice]"},
      {{"sendmail", "-i", "-f", "backup@example.com", "--", "root"},
       "",
       "run to [root], read as an MTA reads, from [backup@example.com]"},
      // Called by path under an argv[0] of the caller's choosing.
      {{"cron", "-oi", "root"},
       "/usr/sbin/sendmail",
       "run to [root], read as an MTA reads, from [alice]"},
      {{"mailq"},
       "/usr/bin/mailq",
       "answer 0 out [Mail queue is empty (quillpost keeps no queue: each mail is handed on as it "
       "arrives)\n] err []"},
      {{"sendmail", "-bp"},
       "/usr/sbin/sendmail",
       "answer 0 out [Mail queue is empty (quillpost keeps no queue: each mail is handed on as it "
       "arrives)\n] err []"},
      {{"newaliases"}, "/usr/bin/newaliases", "answer 0 out [] err []"},
      {{"sendmail", "-X"},
       "/usr/sbin/sendmail",
       "answer 64 out [] err [sendmail: invalid option -- 'X'\n]"},
      {{"mailq", "-bs"},
       "",
       "answer 64 out [] err [mailq: operation mode -bs (SMTP on standard input) is not "
       "supported\n]"},
      {{"quillpost-sendmail", "-f"},
       "",
       "answer 64 out [] err [quillpost-sendmail: option requires an argument -- 'f'\n]"},
  };
  for (const auto& c : kCases) {
    // The name is part of the label because different commands share an outcome, such as mailq and
    // "sendmail -bp". args[0] may only be read when there are arguments.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.outcome);
    EXPECT_EQ(outcomeOf(c.args, c.executedPath), c.outcome);
  }
}

}  // namespace
}  // namespace quillpost
