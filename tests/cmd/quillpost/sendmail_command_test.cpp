/*
 * Checks how a sendmail-style command line becomes a SendmailCommand or a usage problem, along
 * with the helpers frontEndName, fromWithoutHeader and userName. Many tables pass their rows
 * through parsed, which flattens the result to one line, so that a single string comparison covers
 * mode, recipients and options together. Tests about one field call parseSendmailCommand directly.
 * Two tests read the JSON table at QUILLPOST_SENDMAIL_CASES: one requires each recorded argv to
 * have a row in recordedCalls, the other reads each recorded mail under two header rules and
 * expects equal results.
 */
#include "cmd/quillpost/sendmail_command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/reader.hpp"

namespace quillpost {
namespace {

std::string describe(SendmailMode mode) {
  switch (mode) {
    case SendmailMode::kDeliver:
      return "deliver";
    case SendmailMode::kPrintQueue:
      return "printQueue";
    case SendmailMode::kInitialiseAliases:
      return "initialiseAliases";
  }
  // Reached only by a value with no case above. The switch has no default, so a compiler can warn
  // when a new mode is not handled here.
  return "?";
}

// The brackets show where each word starts and stops: one argument "a, b" gives "[a, b]", two give
// "[a] [b]". An empty argument gives "[]", which differs from the empty string for no words.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + ("[" + word + "]");
  return out;
}

// The parsed command as one line, so that a case states all of it at once.
std::string describe(const SendmailCommand& command) {
  // The space after "to" stays when there are no recipients, and each later part brings its own
  // leading space. That is why expected strings such as "deliver to  -i" hold two spaces.
  std::string out = describe(command.mode) + " to " + joined(command.recipients);
  // The sense is inverted: "-i" is printed when a lone dot does not end the mail, whichever option
  // caused that, so "-oi" shows as "-i" too.
  if (!command.loneDotEnds) out += " -i";
  // Tests whether a sender was given, not whether it has text: a sender that is present but empty
  // would print as "from []".
  if (command.envelopeSender) out += " from [" + *command.envelopeSender + "]";
  if (command.fullName) out += " name [" + *command.fullName + "]";
  return out;
}

// Success and failure share one string type, and the "error: " prefix keeps them apart. Only the
// problem's text is shown here; its option field has a test of its own,
// UsageProblemsCarryTheOptionAtFault.
std::string parsed(std::string_view name, const std::vector<std::string>& args) {
  std::expected<SendmailCommand, app::UsageProblem> command = parseSendmailCommand(name, args);
  if (!command) return "error: " + command.error().text;
  return describe(*command);
}

// The command lines recorded from Debian's programs (tests/cmd/quillpost/sendmail_cases
// says how): argv[0] and the path executed as the program gave them.
struct RecordedCall {
  // Used only to label a failure; no check depends on it.
  const char* caller;
  const char* executedPath;
  // Includes argv[0] and is compared whole with the JSON table, so "sendmail" and
  // "/usr/sbin/sendmail" followed by the same options count as two different command lines.
  std::vector<std::string> argv;
  const char* want;
};

const std::vector<RecordedCall>& recordedCalls() {
  // Built once, on the first call, and returned by reference, so the tests that use it share one
  // table.
  static const std::vector<RecordedCall> kCalls = {
      {"cron 3.0pl1-162 and 3.0pl1-197",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"},
       "deliver to [root] -i name [CronDaemon]"},
      {"cron, MAILTO with two addresses",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-FCronDaemon", "-i", "-B8BITMIME", "-oem", "ops@example.com,root"},
       "deliver to [ops@example.com,root] -i name [CronDaemon]"},
      {"cron, a user's crontab",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-FCronDaemon", "-i", "-B8BITMIME", "-oem", "alice"},
       "deliver to [alice] -i name [CronDaemon]"},
      {"cronie 1.7.2-4",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-FCronDaemon", "-i", "-odi", "-oem", "-oi", "-t", "-f", "root"},
       "deliver to  -i from [root] name [CronDaemon]"},
      {"cronie, MAILFROM set",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-FCronDaemon", "-i", "-odi", "-oem", "-oi", "-t", "-f",
        "backup-bot@example.com"},
       "deliver to  -i from [backup-bot@example.com] name [CronDaemon]"},
      {"bsd-mailx mail -s, and smartd through it",
       "/usr/sbin/sendmail",
       {"sendmail", "-i", "-t"},
       "deliver to  -i"},
      {"bsd-mailx mail -r",
       "/usr/sbin/sendmail",
       {"sendmail", "-i", "-t", "-f", "backup-bot@example.com"},
       "deliver to  -i from [backup-bot@example.com]"},
      {"s-nail mail -s",
       "/usr/sbin/sendmail",
       {"sendmail", "-i", "--", "root"},
       "deliver to [root] -i"},
      {"s-nail mail -s, two recipients",
       "/usr/sbin/sendmail",
       {"sendmail", "-i", "--", "root", "ops@example.com"},
       "deliver to [root] [ops@example.com] -i"},
      {"s-nail mail -r",
       "/usr/sbin/sendmail",
       {"sendmail", "-i", "-f", "backup-bot@example.com", "--", "root"},
       "deliver to [root] -i from [backup-bot@example.com]"},
      {"mdadm 4.2-5 --monitor", "/usr/sbin/sendmail", {"/usr/sbin/sendmail", "-t"}, "deliver to "},
      {"unattended-upgrades 2.9.1+nmu3 and apt-listchanges 3.24",
       "/usr/sbin/sendmail",
       {"/usr/sbin/sendmail", "-oi", "-t"},
       "deliver to  -i"},
      {"logwatch 7.7-1", "/usr/sbin/sendmail", {"/usr/sbin/sendmail", "-t"}, "deliver to "},
  };
  return kCalls;
}

TEST(ParseSendmailCommand, RecordedCallers) {
  for (const RecordedCall& call : recordedCalls()) {
    SCOPED_TRACE(call.caller);
    std::optional<std::string_view> name = frontEndName(call.argv.front(), call.executedPath);
    // Has to be fatal: the name is dereferenced below, which is undefined for an empty optional.
    ASSERT_EQ(name, std::optional<std::string_view>("sendmail"));
    // parseSendmailCommand takes the arguments without argv[0], whose part is played by the name
    // passed beside them.
    std::vector<std::string> args(call.argv.begin() + 1, call.argv.end());
    EXPECT_EQ(parsed(*name, args), call.want);
  }
}

// Every command line in the recorded table has a case above, so that a new
// recording that brings a new command line fails here until it has one.
TEST(ParseSendmailCommand, EveryRecordedCommandLineHasACase) {
  std::ifstream file(QUILLPOST_SENDMAIL_CASES);
  // Stops before the parse, which would otherwise throw on a stream with nothing to read and hide
  // the real cause.
  ASSERT_TRUE(file) << "cannot open " << QUILLPOST_SENDMAIL_CASES;
  nlohmann::json table = nlohmann::json::parse(file);
  // The check runs one way only: each recorded argv needs a row, but a row may exist without a
  // recording. Recordings with the same argv are covered by one row.
  std::set<std::vector<std::string>> covered;
  for (const RecordedCall& call : recordedCalls()) covered.insert(call.argv);
  // Without this the loop could run zero times and the test would pass having checked nothing. A
  // missing "cases" key is caught too: on this non-const table, operator[] adds a null, and null
  // counts as empty.
  ASSERT_FALSE(table["cases"].empty());
  for (const nlohmann::json& recorded : table["cases"]) {
    SCOPED_TRACE(recorded["id"].get<std::string>());
    std::vector<std::string> argv = recorded["argv"].get<std::vector<std::string>>();
    EXPECT_TRUE(covered.contains(argv)) << "no case for " << joined(argv);
    std::string executed = recorded["execfn"].get<std::string>();
    EXPECT_EQ(frontEndName(argv.front(), executed), std::optional<std::string_view>("sendmail"));
  }
}

// The front end reads as a transport agent does so that plain text is never
// lost; the mail of every recorded program must read exactly as before.
TEST(RecordedMail, ReadsAsUnderTheStrictRule) {
  std::ifstream file(QUILLPOST_SENDMAIL_CASES);
  ASSERT_TRUE(file) << "cannot open " << QUILLPOST_SENDMAIL_CASES;
  const nlohmann::json table = nlohmann::json::parse(file);
  // The "input" paths in the table are relative to the folder that holds the table, not to the
  // working directory.
  const std::filesystem::path folder =
      std::filesystem::path(QUILLPOST_SENDMAIL_CASES).parent_path();
  for (const nlohmann::json& recorded : table["cases"]) {
    SCOPED_TRACE(recorded["id"].get<std::string>());
    std::ifstream input(folder / recorded["input"].get<std::string>(), std::ios::binary);
    const std::string mail((std::istreambuf_iterator<char>(input)),
                           std::istreambuf_iterator<char>());
    // Also catches a mail file that could not be opened, since reading from a failed stream yields
    // an empty string.
    ASSERT_FALSE(mail.empty());
    // Each reader gets its own source over the same text, so reading through one does not move the
    // other. This one names no rule and so takes the default, which the test treats as the strict
    // one.
    mail::MailReader strict(std::make_unique<mail::StringSource>(mail), UINT64_MAX);
    mail::MailReader agent(std::make_unique<mail::StringSource>(mail), UINT64_MAX,
                           mail::HeaderRule::kTransportAgent);
    base::Result<mail::HeaderBlock> strictHeader = strict.readHeader();
    ASSERT_TRUE(strictHeader.has_value());
    // Two empty headers would compare equal and prove nothing, so at least one field has to be
    // found.
    EXPECT_FALSE(strictHeader->empty());
    base::Result<mail::HeaderBlock> agentHeader = agent.readHeader();
    ASSERT_TRUE(agentHeader.has_value());
    EXPECT_EQ(*agentHeader, *strictHeader);
    base::Result<std::string> strictText = strict.readBody();
    base::Result<std::string> agentText = agent.readBody();
    // Both results must hold a value before they are dereferenced in the comparison.
    ASSERT_TRUE(strictText.has_value() && agentText.has_value());
    EXPECT_EQ(*agentText, *strictText);
  }
}

// Both -f and -r set the envelope sender and the last one wins, so "-f a -r b" gives b. Options
// that leave no mark in the result still have to swallow their value: if "-h 3" did not, "3" would
// end the options and show up as the recipient "[3]".
TEST(ParseSendmailCommand, OptionValuesAttachedOrSeparate) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } kCases[] = {
      {{"-f", "a@example.com", "root"}, "deliver to [root] from [a@example.com]"},
      {{"-fa@example.com", "root"}, "deliver to [root] from [a@example.com]"},
      {{"-r", "a@example.com", "root"}, "deliver to [root] from [a@example.com]"},
      {{"-ra@example.com", "root"}, "deliver to [root] from [a@example.com]"},
      {{"-f", "a", "-r", "b", "root"}, "deliver to [root] from [b]"},
      {{"-f", "<>", "root"}, "deliver to [root] from [<>]"},
      {{"-F", "Cron Daemon", "root"}, "deliver to [root] name [Cron Daemon]"},
      {{"-FCron Daemon", "root"}, "deliver to [root] name [Cron Daemon]"},
      // A value may begin with "-": it is the option's, not a new option.
      {{"-F", "-t", "root"}, "deliver to [root] name [-t]"},
      {{"-f", "--", "root"}, "deliver to [root] from [--]"},
      {{"-o", "i", "root"}, "deliver to [root] -i"},
      {{"-oi", "root"}, "deliver to [root] -i"},
      {{"-o", "em", "-odi", "-om", "-oQ/var/spool", "root"}, "deliver to [root]"},
      {{"-B", "8BITMIME", "-B7BIT", "root"}, "deliver to [root]"},
      {{"-N", "never", "-Nsuccess,failure", "root"}, "deliver to [root]"},
      {{"-R", "hdrs", "-Rfull", "root"}, "deliver to [root]"},
      {{"-V", "envid-1", "-Venvid-2", "root"}, "deliver to [root]"},
      {{"-h", "3", "-Lcron", "-p", "local", "-Ac", "root"}, "deliver to [root]"},
      {{"-v", "-n", "-m", "-G", "-U", "root"}, "deliver to [root]"},
      {{"-i", "root"}, "deliver to [root] -i"},
      {{"-t"}, "deliver to "},
      {{"-t", "root", "admin"}, "deliver to [root] [admin]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(parsed("sendmail", c.args), c.want);
  }
}

TEST(ParseSendmailCommand, FlagsShareAnArgument) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } kCases[] = {
      {{"-ti"}, "deliver to  -i"},
      {{"-it", "root"}, "deliver to [root] -i"},
      {{"-tif", "a@example.com"}, "deliver to  -i from [a@example.com]"},
      {{"-tifa@example.com", "root"}, "deliver to [root] -i from [a@example.com]"},
      {{"-vtoi"}, "deliver to  -i"},
      // The value of -o takes the rest: -o "it" is the option i with value "t".
      {{"-oit", "root"}, "deliver to [root] -i"},
      {{"-bmi", "root"}, "deliver to [root]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(parsed("sendmail", c.args), c.want);
  }
}

// After the first argument that is not an option, everything is a recipient, even "-t" or "-x".
// Only the first "--" is dropped: "-i -- -- root" keeps the second as a recipient. A single "-" is
// a recipient too, and a list with commas stays one argument here.
TEST(ParseSendmailCommand, OptionsEndAtTheFirstRecipientOrDoubleDash) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } kCases[] = {
      {{}, "deliver to "},
      {{"root"}, "deliver to [root]"},
      {{"root", "-t", "-x"}, "deliver to [root] [-t] [-x]"},
      {{"--", "-root"}, "deliver to [-root]"},
      {{"-i", "--", "--", "root"}, "deliver to [--] [root] -i"},
      {{"--"}, "deliver to "},
      {{"-"}, "deliver to [-]"},
      {{"-i", "-", "root"}, "deliver to [-] [root] -i"},
      {{""}, "deliver to []"},
      {{"ops@example.com, root"}, "deliver to [ops@example.com, root]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(parsed("sendmail", c.args), c.want);
  }
}

// Settings apply in order, so a later one can undo an earlier: "-i -oifalse" makes a lone dot end
// the mail again. A bare "-oi" or "-O IgnoreDots" switches the setting on, while an unknown word
// such as "nope" counts as off. The long name matches in any letter case but only as a whole, so
// "IgnoreDotsPlease" changes nothing.
TEST(ParseSendmailCommand, IgnoreDotsSettings) {
  const struct {
    std::vector<std::string> args;
    bool loneDotEnds;
  } kCases[] = {
      {{}, true},
      {{"-i"}, false},
      {{"-oi"}, false},
      {{"-oiTrue"}, false},
      {{"-oiyes"}, false},
      {{"-oiFalse"}, true},
      {{"-i", "-oifalse"}, true},
      {{"-oinope"}, true},
      {{"-O", "IgnoreDots"}, false},
      {{"-O", "IgnoreDots=true"}, false},
      {{"-OignoreDOTS=Yes"}, false},
      {{"-O", "IgnoreDots=false"}, true},
      {{"-i", "-O", "IgnoreDots=f"}, true},
      {{"-O", "IgnoreDotsPlease=true"}, true},
      {{"-O", "DeliveryMode=b"}, true},
      {{"-oem"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    std::expected<SendmailCommand, app::UsageProblem> command =
        parseSendmailCommand("sendmail", c.args);
    // Fatal, because reading the field through a result that holds an error is undefined. The
    // message shows which option was refused.
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->loneDotEnds, c.loneDotEnds);
  }
}

TEST(ParseSendmailCommand, ModesByNameAndByOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  } kCases[] = {
      {"sendmail", {"-bm", "root"}, "deliver to [root]"},
      {"sendmail", {"-b", "m", "root"}, "deliver to [root]"},
      {"quillpost-sendmail", {"root"}, "deliver to [root]"},
      {"sendmail", {"-bp"}, "printQueue to "},
      {"sendmail", {"-b", "p"}, "printQueue to "},
      {"mailq", {}, "printQueue to "},
      {"mailq", {"-v", "-Ac"}, "printQueue to "},
      {"mailq", {"-bm", "root"}, "deliver to [root]"},
      // -q restricts a listing: with -bp or as mailq it is no queue run.
      {"mailq", {"-qRroot"}, "printQueue to "},
      {"sendmail", {"-bp", "-q"}, "printQueue to "},
      {"sendmail", {"-qSexample.com", "-bp"}, "printQueue to "},
      {"sendmail", {"-bi"}, "initialiseAliases to "},
      {"sendmail", {"-I"}, "initialiseAliases to "},
      {"newaliases", {}, "initialiseAliases to "},
      {"newaliases", {"-v"}, "initialiseAliases to "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + joined(c.args));
    EXPECT_EQ(parsed(c.name, c.args), c.want);
  }
}

// The text names the option as it was understood, not the argument it came in: "-iq" is reported
// as "-q", and the separate words "-b t" as "-bt". The final mode decides about -q here too:
// "mailq -q -bm" fails because -bm turns the listing into a delivery.
TEST(ParseSendmailCommand, UsageErrorsNameTheOption) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Holds the message without the "error: " prefix, which the loop adds before comparing.
    const char* want;
  } kCases[] = {
      {"sendmail", {"-bs"}, "operation mode -bs (SMTP on standard input) is not supported"},
      {"sendmail", {"-bd"}, "operation mode -bd (daemon) is not supported"},
      {"sendmail", {"-bD"}, "operation mode -bD (daemon in the foreground) is not supported"},
      {"sendmail", {"-b", "t"}, "operation mode -bt (address test) is not supported"},
      {"sendmail", {"-bv", "root"}, "operation mode -bv (address verification) is not supported"},
      {"sendmail", {"-ba"}, "operation mode -ba (ARPANET protocol) is not supported"},
      {"sendmail", {"-bh"}, "operation mode -bh (host status) is not supported"},
      {"sendmail", {"-bH"}, "operation mode -bH (host status purge) is not supported"},
      {"sendmail", {"-bP"}, "operation mode -bP (queue counts) is not supported"},
      {"sendmail", {"-bx"}, "invalid operation mode -bx"},
      {"sendmail", {"-b", ""}, "invalid operation mode -b"},
      {"sendmail", {"-q"}, "queue runs (-q) are not supported: there is no queue"},
      {"sendmail", {"-q30m"}, "queue runs (-q30m) are not supported: there is no queue"},
      {"sendmail", {"-qf"}, "queue runs (-qf) are not supported: there is no queue"},
      {"sendmail",
       {"-qRroot", "root"},
       "queue runs (-qRroot) are not supported: there is no queue"},
      {"sendmail", {"-iq"}, "queue runs (-q) are not supported: there is no queue"},
      {"mailq", {"-q", "-bm"}, "queue runs (-q) are not supported: there is no queue"},
      {"newaliases", {"-q"}, "queue runs (-q) are not supported: there is no queue"},
      {"sendmail", {"-Z", "root"}, "invalid option -- 'Z'"},
      {"sendmail", {"-C", "/etc/mail/sendmail.cf"}, "invalid option -- 'C'"},
      {"sendmail", {"-d0.1"}, "invalid option -- 'd'"},
      {"sendmail", {"-X", "/tmp/log"}, "invalid option -- 'X'"},
      {"sendmail", {"-tZ"}, "invalid option -- 'Z'"},
      {"sendmail", {"--help"}, "unrecognized option '--help'"},
      {"sendmail", {"--bogus", "root"}, "unrecognized option '--bogus'"},
      {"sendmail", {"-i", "--to=root"}, R"(unrecognized option "--to=root")"},
      {"sendmail", {"-f"}, "option requires an argument -- 'f'"},
      {"sendmail", {"-i", "-o"}, "option requires an argument -- 'o'"},
      {"sendmail", {"-tF"}, "option requires an argument -- 'F'"},
      {"sendmail", {"-b"}, "option requires an argument -- 'b'"},
      // Only the options are checked: a recipient may look like anything.
      {"sendmail", {"-Z", "--", "root"}, "invalid option -- 'Z'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + joined(c.args));
    EXPECT_EQ(parsed(c.name, c.args), std::string("error: ") + c.want);
  }
}

// What a usage error echoes of the command line is quoted as diagnostic lines
// quote values: the error stays one line of valid UTF-8 whatever was typed.
TEST(ParseSendmailCommand, UsageErrorsQuoteWhatTheyEcho) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } kCases[] = {
      {{"-b", "s\nSubject: forged"},
       R"(operation mode "-bs\nSubject: forged" (SMTP on standard input) is not supported)"},
      {{"-bx\r\x1b[31m"}, R"(invalid operation mode "-bx\r\x1b[31m")"},
      {{"-b", "x y"}, R"(invalid operation mode "-bx y")"},
      {{"-\x1b"}, R"(invalid option -- "\x1b")"},
      {{"-\n"}, R"(invalid option -- "\n")"},
      {{"-\xc3\xa9"}, R"(invalid option -- "\xc3")"},
      {{"-i\x7f"}, R"(invalid option -- "\x7f")"},
      {{"--x\ny"}, R"(unrecognized option "--x\ny")"},
      {{"--a b"}, R"(unrecognized option "--a b")"},
      {{"-q\n"}, R"(queue runs ("-q\n") are not supported: there is no queue)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(parsed("sendmail", c.args), std::string("error: ") + c.want);
  }
}

// The problem names the option at fault apart from its text, echoed the same
// way.
TEST(ParseSendmailCommand, UsageProblemsCarryTheOptionAtFault) {
  const struct {
    std::vector<std::string> args;
    const char* option;
  } kCases[] = {
      {{"-bs"}, "-bs"},       {{"-b", "x y"}, R"("-bx y")"}, {{"-q30m"}, "-q30m"},
      {{"-tZ"}, "-Z"},        {{"-\x1b"}, R"("-\x1b")"},     {{"-i", "-o"}, "-o"},
      {{"--help"}, "--help"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    const std::expected<SendmailCommand, app::UsageProblem> command =
        parseSendmailCommand("sendmail", c.args);
    // Must be fatal, since calling error() on a result that holds a command is undefined.
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().option, c.option);
  }
}

// `mail -s` sends no From field and no -f: FROM was empty.
TEST(FromWithoutHeader, AsATransportAgentWritesTheFromField) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"root"}, "alice"},
      {{"-i", "-t"}, "alice"},
      {{"-f", "backup@example.com", "root"}, "backup@example.com"},
      {{"-rbackup@example.com", "-FBackup job", "root"}, "Backup job <backup@example.com>"},
      {{"-FCronDaemon", "-i", "root"}, "CronDaemon <alice>"},
      {{"-f", "a@example.com", "-f", "b@example.com"}, "b@example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    std::expected<SendmailCommand, app::UsageProblem> command =
        parseSendmailCommand("sendmail", c.args);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(fromWithoutHeader(*command, "alice"), c.want);
  }
}

// The result depends on the password database of the machine running the test: it needs user 0 to
// be called root and 2000000000 to have no entry, so that the decimal number comes back.
TEST(UserName, FromThePasswordDatabaseElseTheNumber) {
  const struct {
    uid_t uid;
    const char* name;
  } kCases[] = {
      {0, "root"},
      // An ID far above any that Debian hands out, and not (uid_t)-1.
      {2000000000, "2000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(userName(c.uid), c.name);
  }
}

// The last path component of argv[0] is compared first, and the executed path is consulted only
// when that is not a known name. The match is exact and depends on letter case, so "Sendmail",
// "xsendmail" and "sendmail.real" are refused, and "/usr/sbin/sendmail/" fails because nothing
// follows its last slash.
TEST(FrontEndName, ByProgramNameThenByExecutedPath) {
  const struct {
    const char* argv0;
    const char* executedPath;
    // Empty means that the program was not started as the mail front end.
    std::optional<std::string_view> want;
  } kCases[] = {
      {"sendmail", "/usr/sbin/sendmail", "sendmail"},
      {"/usr/sbin/sendmail", "/usr/sbin/sendmail", "sendmail"},
      {"/usr/lib/sendmail", "/usr/lib/sendmail", "sendmail"},
      {"quillpost-sendmail", "", "quillpost-sendmail"},
      {"/usr/sbin/quillpost-sendmail", "/usr/sbin/quillpost-sendmail", "quillpost-sendmail"},
      {"mailq", "/usr/bin/mailq", "mailq"},
      {"newaliases", "/usr/sbin/newaliases", "newaliases"},
      // The name a caller gave wins over the path, as sendmail's own links do.
      {"mailq", "/usr/sbin/sendmail", "mailq"},
      // An argv[0] of the caller's own choosing falls back to the path.
      {"send-mail", "/usr/sbin/sendmail", "sendmail"},
      {"send-mail", "", std::nullopt},
      // quillpost under its own name, however reached, is not the front end.
      {"quillpost", "/usr/bin/quillpost", std::nullopt},
      {"/usr/bin/quillpost", "/usr/bin/quillpost", std::nullopt},
      {"./quillpost", "", std::nullopt},
      {"", "", std::nullopt},
      {"sendmail.real", "/usr/sbin/sendmail.real", std::nullopt},
      {"/usr/sbin/sendmail/", "", std::nullopt},
      {"Sendmail", "", std::nullopt},
      {"xsendmail", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.argv0) + " | " + c.executedPath);
    // Optionals of string_view compare by content, so it does not matter which string the returned
    // view points into.
    EXPECT_EQ(frontEndName(c.argv0, c.executedPath), c.want);
  }
}

}  // namespace
}  // namespace quillpost
