/*
 * Runs entries through a row of sinks and checks which sinks are reached, what is logged and
 * whether the entry counts as stored. A receipt is followed from store, through dispatch, to
 * settle, where the outcome of a flush decides the pending ones. Scripted sinks cover the rules of
 * dispatch and settling; the later tests cover which real sinks a configuration yields, and how
 * Sentry's receipt settles when its client has no DSN.
 */
#include "app/sinks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace app {
namespace {

// A sink that answers as it is told and records what it was handed.
class ScriptedSink final : public Sink {
 public:
  ScriptedSink(std::string name, Receipt::State answer, std::vector<std::string>& log)
      : name_(std::move(name)), answer_(answer), log_(log) {}
  std::string_view name() const override { return name_; }
  Receipt store(const Entry& entry) override {
    // Logged before the answer is looked at, so a sink that refuses still counts as reached.
    log_.push_back(name_ + ": " + std::string(entry.message));
    // The receipt points back at its sink, and settle() below is given no sinks, so the sinks have
    // to stay alive until the receipts are settled.
    Receipt receipt{.sink = this, .state = answer_, .refusal = {}, .eventId = {}};
    if (answer_ == Receipt::State::kRefused) receipt.refusal = base::Failure(name_ + " is full");
    return receipt;
  }
  Receipt settle(Receipt receipt, bool flushed) const override {
    // Only a pending receipt depends on the flush; stored and refused ones pass through unchanged.
    if (receipt.state == Receipt::State::kPending) {
      receipt.state = flushed ? Receipt::State::kStored : Receipt::State::kRefused;
    }
    return receipt;
  }
  std::string_view refusalLine() const override { return "Error sending to scripted"; }

 private:
  std::string name_;
  Receipt::State answer_;
  // Shared by the sinks of one case, so its order shows the order across sinks.
  std::vector<std::string>& log_;
};

base::Host testHost() {
  base::Host host;
  // This second is 2026-03-01 14:05:09 UTC, the time spelled out in the expected log line; change
  // both together.
  host.clock = [] { return absl::FromUnixSeconds(1772373909); };
  return host;
}

TEST(Dispatch, EachSinkInOrderUntilOneRefuses) {
  using State = Receipt::State;
  const std::map<std::string, std::string> fields = {{"SUBJECT", "x"}};
  const struct {
    const char* name;
    std::vector<State> answers;
    std::vector<std::string> reached;
    std::string refusal;  // "" for none
    // Whether the entry counts as stored at three moments. A lone pending receipt gives false,
    // true, false: not yet stored, stored once the flush completes, refused when it times out.
    bool storedBeforeSettling;
    bool storedAfterFlush;
    bool storedAfterTimeout;
  } kCases[] = {
      {"none", {}, {}, "", false, false, false},
      {"one stores", {State::kStored}, {"a: hello"}, "", true, true, true},
      {"pending, then stored",
       {State::kPending, State::kStored},
       {"a: hello", "b: hello"},
       "",
       true,
       true,
       true},
      {"pending alone", {State::kPending}, {"a: hello"}, "", false, true, false},
      {"the second refuses, the third is not reached",
       {State::kPending, State::kRefused, State::kStored},
       {"a: hello", "b: hello"},
       "b is full",
       false,
       true,
       false},
      {"the first refuses",
       {State::kRefused, State::kStored},
       {"a: hello"},
       "a is full",
       false,
       false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Sink>> sinks;
    // One name per possible answer: a case with a fourth answer needs a fourth name here and in
    // the storedBy check.
    const char* names[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      sinks.push_back(std::make_unique<ScriptedSink>(names[i], c.answers[i], log));
    }
    ::testing::internal::CaptureStderr();
    Dispatched dispatched = dispatch({.message = "hello", .fields = fields}, sinks, testHost());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.reached);
    // The refusing sink leaves a receipt too, while a sink after it leaves none.
    EXPECT_EQ(dispatched.receipts.size(), c.reached.size());
    EXPECT_EQ(dispatched.refusal ? dispatched.refusal->message() : "", c.refusal);
    // A refusal writes exactly one line, made of the sink's refusalLine() and the refusal's
    // message; without one, standard error stays empty.
    EXPECT_EQ(lines, c.refusal.empty() ? ""
                                       : "2026/03/01 14:05:09 ERROR Error sending to scripted "
                                         "error=\"" +
                                             c.refusal + "\"\n");
    EXPECT_EQ(anyStored(dispatched), c.storedBeforeSettling);
    EXPECT_EQ(storedBy(dispatched, "a") || storedBy(dispatched, "b") || storedBy(dispatched, "c"),
              c.storedBeforeSettling);
    // settle() changes its argument in place, so a copy takes the completed flush and the original
    // is kept for the timeout.
    Dispatched afterFlush = dispatched;
    settle(afterFlush, true);
    EXPECT_EQ(anyStored(afterFlush), c.storedAfterFlush);
    settle(dispatched, false);
    EXPECT_EQ(anyStored(dispatched), c.storedAfterTimeout);
  }
}

TEST(ConfiguredSinks, SentryFirstThenTheJournalAsSwitchedOn) {
  base::FakeFileSystem files;
  base::Host host = testHost();
  std::unique_ptr<reporting::Client> client = std::move(
      *reporting::Client::start({.dsn = "", .release = "v1", .environment = ""}, host, files));
  journal::JournalWriter journal(files, "/nonexistent/socket");
  const struct {
    bool journal;
    bool sentry;
    std::vector<std::string> names;
  } kCases[] = {
      {true, true, {"sentry", "journal"}},
      {true, false, {"journal"}},
      {false, true, {"sentry"}},
      {false, false, {}},
  };
  for (const auto& c : kCases) {
    // Journal digit first, then Sentry: "10" is the case with only the journal on.
    SCOPED_TRACE(std::to_string(c.journal) + std::to_string(c.sentry));
    config::Configuration configuration;
    configuration.destinations = {.journalEnabled = c.journal, .sentryEnabled = c.sentry};
    std::vector<std::string> names;
    for (const std::unique_ptr<Sink>& sink : configuredSinks(configuration, *client, journal)) {
      // Copied into a string, because the sinks and the names they return views of last only as
      // long as this loop.
      names.emplace_back(sink->name());
    }
    EXPECT_EQ(names, c.names);
  }
}

// Without a DSN the client sends nowhere: Sentry's receipt can never settle as
// stored, and says why, by whether the flush ran out.
TEST(SentrySink, SettlesAsRefusedWhenTheServiceDidNotTakeTheEvent) {
  base::FakeFileSystem files;
  base::Host host = testHost();
  std::unique_ptr<reporting::Client> client = std::move(
      *reporting::Client::start({.dsn = "", .release = "v1", .environment = ""}, host, files));
  SentrySink sink(*client);
  const std::map<std::string, std::string> fields;
  const Receipt pending = sink.store({.message = "hello", .fields = fields});
  EXPECT_EQ(pending.state, Receipt::State::kPending);
  // The event id is there at once, before anything is known about delivery.
  EXPECT_EQ(pending.eventId.size(), 32u);
  // A completed flush means only that the event was dealt with, not that it was delivered, so the
  // receipt still ends as refused.
  const Receipt flushed = sink.settle(pending, true);
  EXPECT_EQ(flushed.state, Receipt::State::kRefused);
  EXPECT_EQ(flushed.refusal->message(), "the service did not take the event");
  // Settling leaves `pending` as it was, so the same receipt can be tried with the other outcome.
  EXPECT_EQ(sink.settle(pending, false).refusal->message(), "no answer from the service in time");
}

}  // namespace
}  // namespace app
