/*
 * Runs whole mails through forwardMail and checks what reaches each destination: the datagrams at
 * a journal socket of the test's own, the events given to the Sentry client, and the line on
 * standard error. The fixture holds the host, configuration and rules that a run uses; a test
 * changes them and then calls deliver(), which builds sinks and reader afresh, and
 * journalEntries(), which collects what was sent. One test calls forwardCatchingExceptions
 * directly to see failures and exceptions. The last ones apply mail rules, first a small set and
 * then the shipped file to captured mails.
 */
#include "cmd/quillpost/forward.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "failing_source.hpp"
#include "fake_file_system.hpp"
#include "journal/entry.hpp"
#include "receiver.hpp"

namespace quillpost {
namespace {

using journal::testing::Receiver;

const char kCronMail[] =
    "From: root (Cron Daemon)\n"
    "To: root\n"
    "Subject: Cron <root@host> backup\n"
    "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
    "\n"
    "backup finished\n";

// The fields of kCronMail's entry.
const std::map<std::string, std::string> kCronFields = {
    {"DATE", "2003-07-01T10:52:37+02:00"},  {"DESTINATION", "root"},
    {"FROM", "root (Cron Daemon)"},         {"QUILLPOST_VERSION", "v1.2.3"},
    {"SUBJECT", "Cron <root@host> backup"}, {"TO", "root"},
};

// The events the client handed over.
class RecordingTransport final : public transport::Transport {
 public:
  // The client takes ownership of its transport, so the list is shared: the test keeps reading
  // events through its own pointer.
  explicit RecordingTransport(std::shared_ptr<std::vector<nlohmann::json>> events)
      : events_(std::move(events)) {}
  void send(transport::Envelope envelope) override {
    // One envelope may hold several items; each payload becomes an event of its own, in the order
    // of sending.
    for (transport::EnvelopeItem& item : envelope.items)
      events_->push_back(std::move(item.payload));
  }
  // Events are stored within send() itself, so nothing is ever left to wait for.
  bool flush(std::chrono::milliseconds) override { return true; }

 private:
  std::shared_ptr<std::vector<nlohmann::json>> events_;
};

// A source that throws, as a library or the allocator may.
class ThrowingSource final : public mail::ByteSource {
 public:
  // Leaves by an exception instead of returning a failed Result, the path on which
  // forwardCatchingExceptions differs from forwardMail.
  base::Result<size_t> read(char*, size_t) override { throw std::runtime_error("source gone"); }
};

// Everything a run uses, with the journal at a socket of the test's own and
// the events recorded. The clock stands at 2026-03-01 14:05:09 local time.
class ForwardMail : public ::testing::Test {
 protected:
  ForwardMail() {
    // This instant is 14:05:09 UTC. The zone set next is one hour ahead, so the lines on standard
    // error carry 15:05:09.
    host_.clock = [] { return absl::FromUnixSeconds(1772373909); };
    host_.localZone = absl::FixedTimeZone(3600);
    configuration_.destinations = {.journalEnabled = true, .sentryEnabled = true};
    reporting::ClientParts parts;
    // The lambda holds its own reference to the list, so the list lives as long as anything that
    // can still write to it.
    parts.makeTransport = [events = events_](const std::optional<transport::Dsn>&,
                                             const base::Host&) {
      return std::make_unique<RecordingTransport>(events);
    };
    parts.processStatus = [] { return std::string(); };
    client_ = std::move(*reporting::Client::start(
        {.dsn = "", .release = "v1.2.3", .environment = ""}, host_, files_, std::move(parts)));
  }

  // Delivers the mail `source` gives to `destination`, returning the failure
  // text ("" on success) and keeping what went to standard error.
  std::string deliver(std::unique_ptr<mail::ByteSource> source,
                      const std::optional<std::string>& destination = "root",
                      const std::string& socketPath = "") {
    // A test may name another socket to make the journal fail; an empty path means the fixture's
    // receiver.
    journal::JournalWriter journal(files_, socketPath.empty() ? receiver_.path() : socketPath);
    // Built for each delivery, so a change to configuration_ between two calls takes effect in the
    // next one.
    const std::vector<std::unique_ptr<app::Sink>> sinks =
        app::configuredSinks(configuration_, *client_, journal);
    const quillpost::Run run{.host = host_,
                             .sharedFields = shared_,
                             .client = *client_,
                             .sinks = sinks,
                             .rules = rules_};
    mail::MailReader reader(std::move(source), 1 << 20);
    ::testing::internal::CaptureStderr();
    quillpost::ForwardOutcome outcome;
    base::Result<void> delivered = forwardMail(run, reader,
                                               {.destination = destination,
                                                .fromWithoutHeader = {},
                                                .fields = {},
                                                .decodeBody = decodeBody_},
                                               outcome);
    // Taken before the marker is written, so that standard error holds the run's output alone.
    stderr_ = ::testing::internal::GetCapturedStderr();
    // A last entry, from a writer of its own, marks the end of what the run
    // sent.
    journal::JournalWriter marker(files_, receiver_.path());
    // Goes to the fixture's receiver even when the run was given another socket, so
    // journalEntries() finds its end after a failed delivery too.
    EXPECT_TRUE(marker.sendEntry("end of run", journal::kPriorityInfo, {}));
    return delivered ? "" : delivered.error().message();
  }
  std::string deliver(const std::string& mail,
                      const std::optional<std::string>& destination = "root") {
    // For the common case of a mail that can be read to its end, delivered to the fixture's own
    // socket.
    return deliver(std::make_unique<mail::StringSource>(mail), destination);
  }

  // The datagrams the run sent to the journal, up to the end marker.
  std::vector<std::string> journalEntries() {
    // To be called once after each deliver(): entries and a marker left unread would be taken for
    // those of the next run. Reading also stops when no datagram was received, so a lost marker
    // does not make the loop endless.
    std::vector<std::string> entries;
    for (;;) {
      journal::testing::Datagram datagram = receiver_.receive();
      if (!datagram.received || datagram.payload.ends_with("MESSAGE=end of run\n")) break;
      entries.push_back(datagram.payload);
    }
    return entries;
  }

  base::Host host_;
  base::FakeFileSystem files_;
  config::Configuration configuration_;
  // Fields that a run adds to each entry, which is why the version appears among kCronFields
  // though the mail does not contain it.
  const std::map<std::string, std::string> shared_ = {{"QUILLPOST_VERSION", "v1.2.3"}};
  std::shared_ptr<std::vector<nlohmann::json>> events_ =
      std::make_shared<std::vector<nlohmann::json>>();
  // Declared after host_, files_ and events_, and therefore destroyed before them.
  std::unique_ptr<reporting::Client> client_;
  Receiver receiver_;
  std::string stderr_;
  // Whether deliver decodes the body, as the front end does.
  bool decodeBody_ = false;
  // The mail rules deliver applies.
  std::vector<config::Rule> rules_;
};

// The value of the field `name` in a journal datagram of one-line fields, or
// "" when it has none.
std::string fieldOf(const std::string& datagram, const std::string& name) {
  // The newline put in front lets the first field match like the others and keeps a name from
  // matching the end of a longer one. It also shifts positions by one, so the place of the newline
  // found is the place of the name in the datagram itself. For "A=1\nB=2\n" and "B" that is 4, and
  // the value starts at 4 + 1 + 1 = 6.
  const std::size_t at = ("\n" + datagram).find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 1;
  return datagram.substr(start, datagram.find('\n', start) - start);
}

TEST_F(ForwardMail, DecodesTheBodyOnlyWhenAsked) {
  ASSERT_TRUE(receiver_.ok());
  const std::string mail =
      "From: root (Cron Daemon)\n"
      "To: root\n"
      "Subject: Cron <root@host> backup\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
      "Content-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "=20caf=C3=A9 a=3Db\n"
      "1,2,3,=\n";
  // A decoded body is marked in the entry with the encoding it came in; the undecoded one has just
  // the usual fields.
  std::map<std::string, std::string> decodedFields = kCronFields;
  decodedFields["QUILLPOST_BODY_DECODED"] = "quoted-printable";
  // Decoded, "=20" is a space that is then trimmed from the front, "=C3=A9" gives the two bytes of
  // é, and "=" at the end of a line is a soft break that vanishes. Undecoded, the same characters
  // stay in the message and only the final newline goes.
  const struct {
    const char* name;
    bool decodeBody;
    std::string message;
    const std::map<std::string, std::string>& fields;
  } kCases[] = {
      {"as the front end forwards it", true, "caf\xC3\xA9 a=b\n1,2,3,", decodedFields},
      {"under quillpost's own name", false, "=20caf=C3=A9 a=3Db\n1,2,3,=", kCronFields},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    decodeBody_ = c.decodeBody;
    EXPECT_EQ(deliver(mail), "");
    // buildEntry makes the expected bytes, so message, priority 6 and all fields are compared at
    // once, and an additional entry would fail as well.
    EXPECT_EQ(journalEntries(),
              std::vector<std::string>{journal::buildEntry(c.message, 6, c.fields)->bytes()});
  }
}

TEST_F(ForwardMail, HandsTheMailToBothDestinations) {
  ASSERT_TRUE(receiver_.ok());
  EXPECT_EQ(deliver(kCronMail), "");
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(journalEntries(), std::vector<std::string>{
                                  journal::buildEntry("backup finished", 6, kCronFields)->bytes()});
  ASSERT_EQ(events_->size(), 1u);
  const nlohmann::json& event = events_->front();
  EXPECT_EQ(event["message"], "backup finished");
  EXPECT_EQ(event["level"], "info");
  // The breadcrumb shows that the header was parsed before the message event was made, and repeats
  // the subject and destination.
  const nlohmann::json& crumb = event["breadcrumbs"]["values"].at(0);
  EXPECT_EQ(crumb["message"], "Mail header parsed");
  EXPECT_EQ(crumb["category"], "main");
  EXPECT_EQ(crumb["data"]["subject"], "Cron <root@host> backup");
  EXPECT_EQ(crumb["data"]["destination"], "root");
}

TEST_F(ForwardMail, EachDestinationOnlyWhenSwitchedOn) {
  ASSERT_TRUE(receiver_.ok());
  // With both switched off the mail is still read and the delivery succeeds; it just leaves no
  // trace.
  const struct {
    bool journal;
    bool sentry;
  } kCases[] = {{true, false}, {false, true}, {false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("journal ") + (c.journal ? "on" : "off") + ", sentry " +
                 (c.sentry ? "on" : "off"));
    configuration_.destinations = {.journalEnabled = c.journal, .sentryEnabled = c.sentry};
    // The client and its list live for the whole test, so events of the previous case would be
    // counted again.
    events_->clear();
    EXPECT_EQ(deliver(kCronMail), "");
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(journalEntries().size(), c.journal ? 1u : 0u);
    EXPECT_EQ(events_->size(), c.sentry ? 1u : 0u);
  }
}

// A missing destination leaves the field out altogether instead of writing it empty.
TEST_F(ForwardMail, WithoutDestinationTheEntryHasNone) {
  ASSERT_TRUE(receiver_.ok());
  configuration_.destinations.sentryEnabled = false;
  EXPECT_EQ(deliver(kCronMail, std::nullopt), "");
  std::map<std::string, std::string> fields = kCronFields;
  fields.erase("DESTINATION");
  EXPECT_EQ(journalEntries(),
            std::vector<std::string>{journal::buildEntry("backup finished", 6, fields)->bytes()});
}

TEST_F(ForwardMail, EachFailureWritesItsLineAndEndsTheDelivery) {
  ASSERT_TRUE(receiver_.ok());
  // Nothing listens at this path, so sending fails with "no such file or directory".
  const std::string missingSocket = receiver_.path() + ".missing";
  // The returned failure and the logged line word the same error differently: failures in the
  // header start with "readMessage: ", which the line replaces by its own introduction, and the
  // line quotes an error that contains spaces. "EOF" therefore stands without quotes.
  const struct {
    const char* name;
    // A function instead of a source, because deliver() takes ownership and a unique_ptr cannot be
    // moved out of the constant table.
    std::function<std::unique_ptr<mail::ByteSource>()> source;
    std::string socketPath;
    std::string failure;
    std::string line;
    std::size_t events;  // the body's message event, once read
  } kCases[] = {
      {"no input", [] { return std::make_unique<mail::StringSource>(""); }, "", "readMessage: EOF",
       "Error reading message from stdin error=EOF", 0},
      {"a header line without a colon",
       [] { return std::make_unique<mail::StringSource>("hello\n\nbody\n"); }, "",
       "readMessage: malformed header line: hello",
       "Error reading message from stdin error=\"malformed header line: hello\"", 0},
      {"standard input failing in the header",
       [] { return std::make_unique<mail::FailingSource>("Subject: x\n", EIO); }, "",
       "readMessage: read /dev/stdin: input/output error",
       "Error reading message from stdin error=\"read /dev/stdin: input/output error\"", 0},
      {"standard input failing in the body",
       [] { return std::make_unique<mail::FailingSource>("Subject: x\n\nbody", EIO); }, "",
       "read /dev/stdin: input/output error",
       "Error reading message body error=\"read /dev/stdin: input/output error\"", 0},
      {"no journal", [] { return std::make_unique<mail::StringSource>(kCronMail); }, missingSocket,
       "write unixgram @->" + missingSocket + ": sendmsg: no such file or directory",
       "Error sending to journal error=\"write unixgram @->" + missingSocket +
           ": sendmsg: no such file or directory\"",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    std::string failure = deliver(c.source(), "root", c.socketPath);
    std::string line = stderr_;
    // The client socket's own address differs from run to run.
    for (std::string* text : {&failure, &line}) {
      // Cuts what stands between "unixgram @", 10 characters long, and "->", so "unixgram
      // @abc->/s" becomes "unixgram @->/s". Texts without a socket address stay as they are.
      const std::size_t at = text->find("unixgram @");
      if (at != std::string::npos) text->erase(at + 10, text->find("->", at) - at - 10);
    }
    EXPECT_EQ(failure, c.failure);
    // Compares all of standard error, so a second line for the same failure would show.
    EXPECT_EQ(line, "2026/03/01 15:05:09 ERROR " + c.line + "\n");
    // In the case without a journal the message event has been handed over by the time the journal
    // fails, hence one event; in the others the body was never read in full.
    EXPECT_EQ(events_->size(), c.events);
    EXPECT_TRUE(journalEntries().empty());
  }
}

TEST_F(ForwardMail, CatchesWhatIsThrownOnTheWay) {
  ASSERT_TRUE(receiver_.ok());
  journal::JournalWriter journal(files_, receiver_.path());
  const std::vector<std::unique_ptr<app::Sink>> sinks =
      app::configuredSinks(configuration_, *client_, journal);
  const quillpost::Run run{
      .host = host_, .sharedFields = shared_, .client = *client_, .sinks = sinks};
  // The three ways a run can end: nothing caught, a failure returned as a Result, and an
  // exception. An exception is expected as its type and text, as in std::runtime_error{"source
  // gone"}.
  const struct {
    const char* name;
    std::function<std::unique_ptr<mail::ByteSource>()> source;
    std::string caught;  // "" for nothing
  } kCases[] = {
      {"a delivery", [] { return std::make_unique<mail::StringSource>(kCronMail); }, ""},
      {"a failure", [] { return std::make_unique<mail::StringSource>(""); }, "readMessage: EOF"},
      {"an exception", [] { return std::make_unique<ThrowingSource>(); },
       "std::runtime_error{\"source gone\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    mail::MailReader reader(c.source(), 1 << 20);
    ::testing::internal::CaptureStderr();
    // If the exception were not caught inside this call it would leave the test here, so reaching
    // the checks below is part of what is tested.
    const std::optional<reporting::Caught> caught =
        forwardCatchingExceptions(run, reader,
                                  {.destination = "root", .fromWithoutHeader = {}, .fields = {}})
            .caught;
    ::testing::internal::GetCapturedStderr();
    std::string text;
    // An empty text means that nothing was caught. Otherwise the value is a failure with a message
    // or the printed form of an exception, and either gives the text to compare.
    if (caught) {
      if (const auto* failure = std::get_if<base::Failure>(&*caught)) text = failure->message();
      if (const auto* printed = std::get_if<reporting::PrintedValue>(&*caught))
        text = printed->text;
    }
    EXPECT_EQ(text, c.caught);
  }
}

TEST_F(ForwardMail, TheFirstMatchingRuleNamesTheJobAndItsResult) {
  ASSERT_TRUE(receiver_.ok());
  // Order matters: the second rule also fits the sender of the "Fail event" mail, and it is the
  // rule before it that makes that mail an error. The body pattern has no "*" and still matches
  // inside a longer text, whereas the sender and subject patterns use one for the part that
  // varies.
  base::Result<config::RulesFile> file = config::readRulesText(
      "[[rule]]\nname = 'md-fail'\njob = 'mdadm'\nresult = 'error'\n"
      "from = 'mdadm monitoring*'\nsubject = 'Fail event on *'\nmonitor = 'md-raid'\n"
      "[[rule]]\nname = 'md-test'\njob = 'mdadm'\nresult = 'ok'\n"
      "from = 'mdadm monitoring*'\nmonitor = 'md-raid'\n"
      "[[rule]]\nname = 'reboot'\njob = 'upgrades'\nresult = 'warning'\n"
      "body = 'reboot is required'\n");
  ASSERT_TRUE(file);
  rules_ = file->rules;
  const auto mailOf = [](std::string from, std::string subject, std::string body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
  };
  // The result sets the journal priority: error 3, warning 4, ok 6. A mail that no rule matches
  // keeps 6 and gets no job, result or rule.
  const struct {
    const char* name;
    std::string mail;
    const char* job;  // "" for no rule
    const char* result;
    const char* rule;
    int priority;
    const char* checkIn;  // its status, "" for none
  } kCases[] = {
      {"an error with a check-in",
       mailOf("mdadm monitoring <root>", "Fail event on /dev/md0:host", "A Fail event"), "mdadm",
       "error", "md-fail", 3, "error"},
      {"the first rule's subject not, the second's sender",
       mailOf("mdadm monitoring <root>", "TestMessage event on /dev/md0:host", "test"), "mdadm",
       "ok", "md-test", 6, "ok"},
      {"a warning by the body, without a check-in",
       mailOf("root", "upgrades", "done.\nA reboot is required."), "upgrades", "warning", "reboot",
       4, ""},
      {"no rule", kCronMail, "", "", "", 6, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    EXPECT_EQ(deliver(c.mail), "");
    const std::vector<std::string> entries = journalEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fieldOf(entries[0], "PRIORITY"), std::to_string(c.priority));
    EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_JOB"), c.job);
    EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_RESULT"), c.result);
    EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_RULE"), c.rule);
    // The message event, and the check-in before it when the rule sends one.
    const std::string checkIn = std::string(c.checkIn);
    // A rule with a monitor sends two events, the check-in and then the message event, so front()
    // below is the check-in. Without a monitor only the message event is sent.
    ASSERT_EQ(events_->size(), checkIn.empty() ? 1u : 2u);
    if (checkIn.empty()) {
      EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_MONITOR"), "");
      continue;
    }
    const nlohmann::json& sent = events_->front();
    EXPECT_EQ(sent["monitor_slug"], "md-raid");
    EXPECT_EQ(sent["status"], checkIn);
    EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_MONITOR"), "md-raid");
    // The entry carries the id of the check-in, which lets the two be matched later.
    EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_RUN_ID"), sent["check_in_id"]);
  }
}

// The captured mails (tests/rule_mails/RELEASE/NAME.eml) and the job and
// result each must get (expected.txt: "NAME JOB RESULT" lines).
TEST_F(ForwardMail, TheShippedRulesKnowEachCapturedMail) {
  ASSERT_TRUE(receiver_.ok());
  // Reads the bytes unchanged, so line endings and encoded bodies reach the reader as captured. A
  // file that cannot be opened gives an empty string.
  const auto readAll = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  base::Result<config::RulesFile> shipped = config::readRulesText(readAll(QUILLPOST_SHIPPED_RULES));
  ASSERT_TRUE(shipped) << shipped.error().message();
  rules_ = shipped->rules;
  // Decodes bodies as the front end does, since captured mails may arrive in a transfer encoding.
  decodeBody_ = true;
  // Only the journal entry's fields are compared here, so no events are needed.
  configuration_.destinations.sentryEnabled = false;

  std::map<std::string, std::pair<std::string, std::string>> expected;
  std::istringstream table(readAll(std::filesystem::path(QUILLPOST_RULE_MAILS) / "expected.txt"));
  // Empty lines and lines starting with "#" are skipped. The words are split at white space, so
  // none of the three may contain a space.
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream words(line);
    std::string name, job, result;
    words >> name >> job >> result;
    expected[name] = {job, result};
  }
  std::size_t mails = 0;
  // Directories are the releases; plain files beside them, such as expected.txt, are passed over.
  for (const auto& release : std::filesystem::directory_iterator(QUILLPOST_RULE_MAILS)) {
    if (!release.is_directory()) continue;
    for (const auto& mail : std::filesystem::directory_iterator(release.path())) {
      if (mail.path().extension() != ".eml") continue;
      SCOPED_TRACE(mail.path().string());
      ++mails;
      // The file name without ".eml" is the key, so mails of the same name in different releases
      // share one expectation. A mail without a line in the table ends the test, which means that
      // adding a capture requires adding its line.
      const auto want = expected.find(mail.path().stem().string());
      ASSERT_NE(want, expected.end());
      EXPECT_EQ(deliver(readAll(mail.path())), "");
      const std::vector<std::string> entries = journalEntries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_JOB"), want->second.first);
      EXPECT_EQ(fieldOf(entries[0], "QUILLPOST_RESULT"), want->second.second);
    }
  }
  // Keeps the test from passing on an empty or incomplete directory, where the loop would compare
  // little or nothing. More mails than names are fine, because several releases may have a mail of
  // the same name.
  EXPECT_GE(mails, expected.size());
}

}  // namespace
}  // namespace quillpost
