#include "reporting/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "event_payload_check.hpp"

namespace {

using std::chrono::milliseconds;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// What the client handed over, and which DSN it chose the transport for.
struct Recorded {
  std::vector<nlohmann::json> events;
  std::vector<std::optional<std::string>> transportKeys;  // the DSN's public key, or none
  int flushes = 0;
};

class RecordingTransport final : public transport::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Recorded> recorded)
      : recorded_(std::move(recorded)) {}
  void send(transport::Envelope envelope) override {
    for (transport::EnvelopeItem& item : envelope.items) {
      EXPECT_EQ(item.type, "event");
      EXPECT_EQ(item.category, "error");
      recorded_->events.push_back(std::move(item.payload));
    }
  }
  bool flush(milliseconds) override {
    ++recorded_->flushes;
    return true;
  }

 private:
  std::shared_ptr<Recorded> recorded_;
};

// 2026-03-01T14:05:09.25Z
const absl::Time kNow = absl::FromUnixSeconds(1772373909) + absl::Milliseconds(250);

// A host with `variables` ("NAME=value" each; of two with one name, the first
// counts), a fixed clock and a zone an hour east of UTC.
base::Host testHost(const std::vector<std::string>& variables = {}) {
  base::Host host;
  for (const std::string& variable : variables) {
    const std::size_t equals = variable.find('=');
    host.environment.emplace(variable.substr(0, equals), variable.substr(equals + 1));
  }
  host.hostName = "mailhost";
  host.processorCount = 4;
  host.clock = [] { return kNow; };
  host.localZone = absl::FixedTimeZone(3600);
  return host;
}

// The real files: the program's own debug information and sources give the
// stack traces of its events.
const base::FileSystem& clientFiles() {
  static const base::Host host;
  static const base::SystemFileSystem files(host);
  return files;
}

// Parts that record what the client hands over.
reporting::ClientParts testParts(std::shared_ptr<Recorded> recorded) {
  reporting::ClientParts parts;
  parts.processStatus = [] { return std::string("Threads:\t2\nVmRSS:\t4 kB\n"); };
  parts.makeTransport = [recorded](const std::optional<transport::Dsn>& dsn, const base::Host&) {
    recorded->transportKeys.push_back(dsn ? std::optional<std::string>(dsn->publicKey)
                                          : std::nullopt);
    return std::make_unique<RecordingTransport>(recorded);
  };
  return parts;
}

struct Started {
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::unique_ptr<reporting::Client> client;

  explicit Started(std::vector<std::string> variables = {}, std::string release = "v1.2.3",
                   std::string environment = "") {
    auto started = reporting::Client::start(
        {.dsn = "", .release = std::move(release), .environment = std::move(environment)},
        testHost(variables), clientFiles(), testParts(recorded));
    EXPECT_TRUE(started.has_value());
    if (started) client = std::move(*started);
  }
  const nlohmann::json& onlyEvent() const {
    EXPECT_EQ(recorded->events.size(), 1u);
    return recorded->events.back();
  }
};

void expectConforms(const nlohmann::json& event) {
  for (const std::string& problem : reporting_test::eventPayloadProblems(event))
    ADD_FAILURE() << problem;
}

reporting::Breadcrumb mailHeaderParsed() {
  return {.type = "info",
          .category = "main",
          .level = "info",
          .message = "Mail header parsed",
          .data = {{"from", "cron@host"}, {"subject", "job"}, {"quillpost_version", "v1.2.3"}}};
}

TEST(Client, MessageEventCarriesEveryField) {
  Started s({"SENTRY_ENVIRONMENT=staging", "SENTRY_TAGS_site=ops", "PATH=/bin"});
  s.client->recordBreadcrumb(mailHeaderParsed());
  const std::string id = s.client->captureMessage("disk 93% full");
  const nlohmann::json& event = s.onlyEvent();
  expectConforms(event);

  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["timestamp"], "2026-03-01T15:05:09.25+01:00");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["message"], "disk 93% full");
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_EQ(event["release"], "v1.2.3");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(event["server_name"], "mailhost");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["user"], nlohmann::json::object());
  EXPECT_EQ(event["tags"], nlohmann::json({{"site", "ops"}}));
  EXPECT_EQ(event["sdk"], reporting::sdkInfo());
  EXPECT_EQ(event["modules"]["quillpost"], "v1.2.3");

  const nlohmann::json& contexts = event["contexts"];
  EXPECT_EQ(contexts["trace"]["trace_id"], s.client->scope().traceId());
  EXPECT_EQ(contexts["trace"]["span_id"], s.client->scope().spanId());
  EXPECT_EQ(contexts["device"]["processor_count"], 4);
  EXPECT_EQ(contexts["os"]["name"], "linux");
  EXPECT_EQ(contexts["runtime"]["threads"], 2);
  EXPECT_EQ(contexts["runtime"]["resident_memory_bytes"], 4096);

  const nlohmann::json expectedCrumb = {
      {"type", "info"},
      {"category", "main"},
      {"level", "info"},
      {"message", "Mail header parsed"},
      {"timestamp", "2026-03-01T15:05:09.25+01:00"},
      {"data", {{"from", "cron@host"}, {"subject", "job"}, {"quillpost_version", "v1.2.3"}}}};
  EXPECT_EQ(event["breadcrumbs"], nlohmann::json({{"values", {expectedCrumb}}}));
}

TEST(Client, FailureEventReportsTheChainWithTheStackOfTheCapture) {
  Started s;
  base::Failure failure =
      base::Failure::wrap("readMessage: ", base::Failure("EOF", "mail::ReadError"));
  const std::optional<std::string> id = s.client->recover(failure);  // the capture
  const nlohmann::json& event = s.onlyEvent();
  expectConforms(event);

  EXPECT_EQ(event["event_id"], id.value_or("none"));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_FALSE(event.contains("message"));
  EXPECT_FALSE(event.contains("breadcrumbs"));
  const nlohmann::json& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "EOF");
  EXPECT_EQ(values[0]["type"], "mail::ReadError");
  EXPECT_EQ(values[0]["mechanism"]["type"], "chained");
  EXPECT_FALSE(values[0].contains("stacktrace"));
  EXPECT_EQ(values[1]["value"], "readMessage: EOF");
  EXPECT_EQ(values[1]["mechanism"]["type"], "generic");

  const nlohmann::json& frames = values[1]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  const nlohmann::json& last = frames.back();
  EXPECT_NE(last["function"].get<std::string>().find(
                "FailureEventReportsTheChainWithTheStackOfTheCapture"),
            std::string::npos);
  EXPECT_EQ(last["in_app"], true);
  EXPECT_NE(last["context_line"].get<std::string>().find("// the capture"), std::string::npos);
}

TEST(Client, FailureEventFromAnExceptionIsAMessage) {
  const struct {
    const char* name;
    reporting::Caught caught;
    const char* message;
  } kCases[] = {
      {"exception", reporting::PrintedValue{"std::runtime_error{\"no memory\"}"},
       "std::runtime_error{\"no memory\"}"},
      {"bytes", reporting::PrintedValue{"bad \xFF"}, "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Started s;
    ASSERT_TRUE(s.client->recover(c.caught).has_value());
    const nlohmann::json& event = s.onlyEvent();
    expectConforms(event);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["message"], c.message);
    EXPECT_FALSE(event.contains("exception"));
  }
}

TEST(Client, NothingPendingCapturesNothing) {
  Started s;
  EXPECT_EQ(s.client->recover(std::nullopt), std::nullopt);
  EXPECT_TRUE(s.recorded->events.empty());
}

TEST(Client, EmptyMessageGivesTheUsageErrorEvent) {
  Started s;
  s.client->captureMessage("");  // the capture
  const nlohmann::json& event = s.onlyEvent();
  expectConforms(event);
  EXPECT_EQ(event["level"], "info");
  EXPECT_FALSE(event.contains("message"));
  const nlohmann::json& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["type"], "reporting::UsageError");
  EXPECT_EQ(values[0]["value"], "CaptureMessage called with empty message");
  EXPECT_FALSE(values[0].contains("mechanism"));
  const nlohmann::json& last = values[0]["stacktrace"]["frames"].back();
  EXPECT_NE(last["context_line"].get<std::string>().find("// the capture"), std::string::npos);
}

TEST(Client, InvalidUtf8BecomesReplacementCharacters) {
  Started s({"SENTRY_TAGS_site\xFF=o\xFEps", "SENTRY_ENVIRONMENT=st\xC0ge"});
  reporting::Breadcrumb crumb = mailHeaderParsed();
  crumb.data["subject"] = "caf\xE9";
  s.client->recordBreadcrumb(crumb);
  s.client->captureMessage("body \xFF\xFE end \xE2\x82");
  const nlohmann::json& event = s.onlyEvent();
  expectConforms(event);
  EXPECT_EQ(event["message"], "body " + kR + kR + " end " + kR + kR);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"]["subject"], "caf" + kR);
  EXPECT_EQ(event["tags"]["site" + kR], "o" + kR + "ps");
  EXPECT_EQ(event["environment"], "st" + kR + "ge");
}

TEST(Client, EnvironmentOnlyWhenSetAndNotEmpty) {
  const struct {
    const char* name;
    std::vector<std::string> variables;
    std::string configured;  // Options::environment
    std::optional<std::string> environment;
  } kCases[] = {
      {"unset", {}, "", std::nullopt},
      {"empty", {"SENTRY_ENVIRONMENT="}, "", std::nullopt},
      {"set", {"SENTRY_ENVIRONMENT=production"}, "", "production"},
      {"first of two", {"SENTRY_ENVIRONMENT=a", "SENTRY_ENVIRONMENT=b"}, "", "a"},
      {"configured", {}, "staging", "staging"},
      {"configured over the variable", {"SENTRY_ENVIRONMENT=production"}, "staging", "staging"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Started s(c.variables, "v1.2.3", c.configured);
    s.client->captureMessage("x");
    const nlohmann::json& event = s.onlyEvent();
    if (c.environment) {
      EXPECT_EQ(event["environment"], *c.environment);
    } else {
      EXPECT_FALSE(event.contains("environment"));
    }
  }
}

TEST(Client, EventsOfARunShareTheTraceIdentity) {
  Started s;
  const std::string first = s.client->captureMessage("message");
  const std::optional<std::string> second = s.client->recover(base::Failure("journal down"));
  ASSERT_EQ(s.recorded->events.size(), 2u);
  const nlohmann::json& a = s.recorded->events[0];
  const nlohmann::json& b = s.recorded->events[1];
  EXPECT_EQ(a["message"], "message");
  EXPECT_NE(first, second.value_or(first));
  EXPECT_EQ(a["contexts"]["trace"], b["contexts"]["trace"]);
}

TEST(Client, KeepsTheHundredNewestBreadcrumbs) {
  Started s;
  for (int n = 1; n <= 101; ++n) {
    reporting::Breadcrumb crumb = mailHeaderParsed();
    crumb.message = std::to_string(n);
    s.client->recordBreadcrumb(crumb);
  }
  s.client->captureMessage("x");
  const nlohmann::json& values = s.onlyEvent()["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values.front()["message"], "2");
  EXPECT_EQ(values.back()["message"], "101");
}

TEST(Client, FlushIsTheTransportsFlush) {
  Started s;
  EXPECT_TRUE(s.client->flush(milliseconds(10)));
  EXPECT_EQ(s.recorded->flushes, 1);
}

TEST(Client, DsnFromTheOptionsElseFromSentryDsn) {
  const struct {
    const char* name;
    std::string configured;
    std::vector<std::string> variables;
    std::optional<std::string> publicKey;
  } kCases[] = {
      {"none at all", "", {}, std::nullopt},
      {"SENTRY_DSN empty", "", {"SENTRY_DSN="}, std::nullopt},
      {"from SENTRY_DSN", "", {"SENTRY_DSN=https://envkey@sentry.example.com/7"}, "envkey"},
      {"configured wins",
       "http://confkey:secret@127.0.0.1:9000/prefix/42",
       {"SENTRY_DSN=https://envkey@sentry.example.com/7"},
       "confkey"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorded = std::make_shared<Recorded>();
    auto client =
        reporting::Client::start({.dsn = c.configured, .release = "v1", .environment = ""},
                                 testHost(c.variables), clientFiles(), testParts(recorded));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_EQ(recorded->transportKeys.size(), 1u);
    EXPECT_EQ(recorded->transportKeys[0], c.publicKey);
  }
}

TEST(Client, InvalidDsnFailsTheStart) {
  const struct {
    std::string configured;
    std::vector<std::string> variables;
    const char* message;
  } kCases[] = {
      {"ftp://key@host/1", {}, "[Sentry] DsnParseError: invalid scheme"},
      {"https://host/1", {}, "[Sentry] DsnParseError: empty username"},
      {"https://key@host", {}, "[Sentry] DsnParseError: empty project id"},
      {"https://key@host/", {}, "[Sentry] DsnParseError: empty project id"},
      {"https://key@host:http/1", {}, "[Sentry] DsnParseError: invalid port"},
      {"", {"SENTRY_DSN=https://key@host/a/"}, "[Sentry] DsnParseError: empty project id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.configured);
    auto recorded = std::make_shared<Recorded>();
    auto client =
        reporting::Client::start({.dsn = c.configured, .release = "v1", .environment = ""},
                                 testHost(c.variables), clientFiles(), testParts(recorded));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.message);
    EXPECT_TRUE(recorded->transportKeys.empty());
  }
}

TEST(Client, DsnFailuresNeverShowTheSecretKey) {
  const char* kDsns[] = {
      "https://key:TOPSECRET@host",
      "ftp://key:TOPSECRET@host/1",
      "https://key:TOPSECRET@/1",
      "https://key:TOPSECRET@host:port/1",
      "https://key:TOPSECRET@ho st/1",
      "https://key:TOPSECRET@[::1/1",
      "https://key:TOPSECRET@host:99999999999999999999/1",
      "::key:TOPSECRET@",
      "https://:TOPSECRET@host/1",
      "https://key:TOPSECRET@host/%zz/1",
  };
  for (const char* dsn : kDsns) {
    SCOPED_TRACE(dsn);
    auto recorded = std::make_shared<Recorded>();
    auto client = reporting::Client::start({.dsn = dsn, .release = "v1", .environment = ""},
                                           testHost(), clientFiles(), testParts(recorded));
    if (client) continue;
    EXPECT_TRUE(client.error().message().starts_with("[Sentry] DsnParseError: "))
        << client.error().message();
    for (const base::Failure* f = &client.error(); f != nullptr; f = f->cause()) {
      EXPECT_EQ(f->message().find("TOPSECRET"), std::string::npos) << f->message();
    }
  }
}

std::string randomBytes(std::mt19937& generator, std::size_t length, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += alphabet.empty() ? static_cast<char>(generator() & 0xFF)
                            : alphabet[generator() % alphabet.size()];
  }
  return out;
}

TEST(Client, AnyDsnGivesAClearFailureOrAStart) {
  std::mt19937 generator(20260301);
  const std::string_view kAlphabets[] = {"", "https:/@:[]%.0123456789abcdefHTTP?#\\ \t"};
  for (int round = 0; round < 3000; ++round) {
    std::string dsn = randomBytes(generator, generator() % 120, kAlphabets[round % 2]);
    if (round % 3 == 0) dsn = "https://k@h/" + dsn;
    auto recorded = std::make_shared<Recorded>();
    auto client = reporting::Client::start({.dsn = dsn, .release = "v1", .environment = ""},
                                           testHost(), clientFiles(), testParts(recorded));
    if (!client) {
      ASSERT_TRUE(client.error().message().starts_with("[Sentry] DsnParseError: "))
          << client.error().message();
    }
  }
}

TEST(Client, AnyBodyGivesAValidEvent) {
  std::mt19937 generator(42);
  Started s({"SENTRY_TAGS_\x01\x7f=\x80\xff", "SENTRY_TAGS_k=" + std::string(5000, 'v')});
  for (int round = 0; round < 200; ++round) {
    s.client->captureMessage(randomBytes(generator, generator() % 2000, ""));
  }
  s.client->captureMessage(std::string(8 << 20, '\xFF'));
  for (const nlohmann::json& event : s.recorded->events) expectConforms(event);
  EXPECT_EQ(s.recorded->events.back()["message"].get<std::string>().size(), 3u * (8 << 20));
}

TEST(Client, WithoutDsnThereIsNoDeliveryAndFlushIsImmediate) {
  const base::Host host;  // no SENTRY_DSN, whatever the test runs with
  EXPECT_EQ(reporting::serviceTransport(std::nullopt, host), nullptr);

  auto client = reporting::Client::start({.dsn = "", .release = "v1", .environment = ""}, host,
                                         clientFiles());
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(reporting_test::isLowerHex((*client)->captureMessage(""), 32));
  EXPECT_TRUE(
      reporting_test::isLowerHex((*client)->recover(base::Failure("EOF")).value_or(""), 32));
  EXPECT_TRUE((*client)->flush(milliseconds(0)));
}

}  // namespace
