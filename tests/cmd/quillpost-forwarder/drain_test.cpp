/*
 * Checks how stored envelopes are described, restamped and delivered, and how long a failed
 * delivery waits. The fixture joins a real spool in a temporary directory to a Drain whose sender,
 * clock, random source and journal are replaced by members of the fixture. A test commits
 * envelopes, scripts the answers, calls runOnce and looks at the requests, the journal lines and
 * what is left in the spool. Time stands still until a test moves now_, so delays and limits are
 * exact. One test runs the drain on its own thread instead.
 */
#include "cmd/quillpost-forwarder/drain.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace forwarder {
namespace {

const std::string kServiceDsn = "http://pub@127.0.0.1:9000/5";
const std::string kOtherDsn = "http://pub@127.0.0.1:9001/6";

// Builds the header line, the item header with the payload's length, and the payload with its line
// feed. The ID goes in unescaped, so it must not contain quotes or backslashes.
std::string eventEnvelope(const std::string& id) {
  const std::string payload = "{\"event_id\":\"" + id + "\"}";
  return "{\"event_id\":\"" + id + "\",\"sent_at\":\"2026-01-01T00:00:00.000000Z\"}\n" +
         "{\"length\":" + std::to_string(payload.size()) + ",\"type\":\"event\"}\n" + payload +
         "\n";
}

// Unlike an event's, this header line has no ID: a reader has to take the check-in's ID and
// monitor from the payload.
std::string checkInEnvelope(const std::string& id, const std::string& status) {
  const std::string payload =
      "{\"check_in_id\":\"" + id + "\",\"monitor_slug\":\"backup\",\"status\":\"" + status + "\"}";
  return "{\"sent_at\":\"2026-01-01T00:00:00.000000Z\"}\n{\"length\":" +
         std::to_string(payload.size()) + ",\"type\":\"check_in\"}\n" + payload + "\n";
}

TEST(RetryDelay, DoublesUpToFiveMinutesLessARandomHalf) {
  // The wait is 2^(failures - 1) seconds, at most 300, times (1 - random / 2). Three failures with
  // 0.5 give 4 s * 0.75 = 3 s; the tenth would be 512 s and is capped. The 1000 failures show that
  // the doubling must not overflow before the cap applies.
  const struct {
    int failures;
    double random;
    absl::Duration delay;
  } kCases[] = {
      {1, 0.0, absl::Seconds(1)},    {1, 0.999999, absl::Milliseconds(500)},
      {2, 0.0, absl::Seconds(2)},    {3, 0.5, absl::Seconds(3)},
      {9, 0.0, absl::Seconds(256)},  {10, 0.0, absl::Minutes(5)},
      {1000, 0.0, absl::Minutes(5)}, {1000, 1.0, absl::Seconds(150)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failures);
    EXPECT_NEAR(absl::ToDoubleSeconds(retryDelay(c.failures, c.random)),
                absl::ToDoubleSeconds(c.delay), 0.001);
  }
}

TEST(ReadStoredEnvelope, NamesWhatItCarries) {
  // An event counts under the category "error" and a check-in under "monitor"; the session and the
  // attachment go by their type. An item without a length ends at its line feed. A length of 99
  // with two bytes left is refused rather than read past the end.
  const struct {
    const char* name;
    std::string bytes;
    std::string outcome;  // description and categories, or the failure
  } kCases[] = {
      {"event", eventEnvelope("abc"), "event abc: error"},
      {"check-in", checkInEnvelope("c1", "ok"), "check-in c1 of monitor backup: monitor"},
      {"header only", "{}\n", "envelope:"},
      {"no final line feed", "{}\n{\"type\":\"session\",\"length\":2}\n{}", "envelope: session"},
      {"item without length", "{}\n{\"type\":\"attachment\"}\nabc\n", "envelope: attachment"},
      {"garbage", "not an envelope\n", "envelope: unreadable header"},
      {"array header", "[1]\n", "envelope: unreadable header"},
      {"bad item header", "{}\nxyz\n", "envelope: unreadable item header"},
      {"too long an item", "{}\n{\"type\":\"event\",\"length\":99}\n{}\n",
       "envelope: item longer than the envelope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<StoredEnvelope> stored = readStoredEnvelope(c.bytes);
    // Success and failure are flattened into one string so that both fit the same table. A
    // description without categories keeps its bare colon, as in "envelope:".
    std::string outcome;
    if (stored) {
      outcome = stored->description + ":";
      for (const std::string& category : stored->categories) outcome += " " + category;
    } else {
      outcome = stored.error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(Restamped, ReplacesSentAtAndKeepsTheItems) {
  base::Result<std::string> bytes =
      restamped(eventEnvelope("abc"), absl::FromUnixSeconds(1767225600));
  ASSERT_TRUE(bytes);
  const std::string original = eventEnvelope("abc");
  // Only the header line is written anew; from the first line feed on, the bytes must be those of
  // the original.
  EXPECT_EQ(*bytes, "{\"event_id\":\"abc\",\"sent_at\":\"2026-01-01T00:00:00.000000Z\"}" +
                        original.substr(original.find('\n')));
}

// Answers from a script, 200 once it runs out; records the requests.
class ScriptedSender final : public transport::HttpSender {
 public:
  // The script and the record belong to the fixture and are held by pointer, so senders made for
  // different DSNs share one queue of answers and one list of requests, in the order of sending.
  ScriptedSender(std::deque<base::Result<transport::HttpAnswer>>* answers,
                 std::vector<transport::HttpRequest>* requests)
      : answers_(answers), requests_(requests) {}
  base::Result<transport::HttpAnswer> post(const transport::HttpRequest& request) override {
    // Recorded before the answer is chosen, so attempts that fail count as requests too.
    requests_->push_back(request);
    if (answers_->empty()) return transport::HttpAnswer{200, std::nullopt, std::nullopt};
    base::Result<transport::HttpAnswer> answer = std::move(answers_->front());
    answers_->pop_front();
    return answer;
  }

 private:
  std::deque<base::Result<transport::HttpAnswer>>* answers_;
  std::vector<transport::HttpRequest>* requests_;
};

// An answer that names no rate limits; the optional argument is its Retry-After value.
base::Result<transport::HttpAnswer> status(int code, std::optional<std::string> retryAfter = {}) {
  return transport::HttpAnswer{code, std::nullopt, std::move(retryAfter)};
}

// Members are destroyed in reverse order, so drain_ must stay last: it refers to the spool, and
// its callbacks use the clock, answers, requests and lines declared before it.
class DrainTest : public ::testing::Test {
 protected:
  // Also called by hand in a test that needs a fresh spool and drain for each case. With the
  // random source fixed at 0.0, retry delays have their full length: 1 s after the first failure.
  void SetUp() override {
    auto opened = Spool::open(dir_.path(), {}, [this] { return now_; });
    ASSERT_TRUE(opened);
    spool_ = std::move(*opened);
    drain_ = std::make_unique<Drain>(
        *spool_,
        DrainParts{.makeSender =
                       [this](const transport::Dsn&) {
                         return std::make_unique<ScriptedSender>(&answers_, &requests_);
                       },
                   .clock = [this] { return now_; },
                   .random = [] { return 0.0; },
                   .notify =
                       [this](std::string_view message, const std::map<std::string, std::string>&) {
                         lines_.emplace_back(message);
                       },
                   .statusFile = dir_.path() + "/status"});
  }
  // The ASSERTs here end only this helper, not the calling test, which goes on with the failure
  // recorded.
  void add(const std::string& dsn, const std::string& envelope) {
    base::Result<Spool::Writer> writer = spool_->begin(dsn, 0, envelope.size());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(envelope));
    ASSERT_TRUE(spool_->commit(std::move(*writer)));
  }
  // The event IDs or check-in statuses of the requests so far.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& request : requests_) {
      base::Result<StoredEnvelope> stored = readStoredEnvelope(request.body);
      out.push_back(stored ? stored->description : "?");
    }
    return out;
  }

  TempDir dir_;
  // The same instant as the sent_at of the built envelopes, 2026-01-01T00:00:00Z.
  absl::Time now_ = absl::FromUnixSeconds(1767225600);
  std::unique_ptr<Spool> spool_;
  std::deque<base::Result<transport::HttpAnswer>> answers_;
  std::vector<transport::HttpRequest> requests_;
  std::vector<std::string> lines_;
  std::unique_ptr<Drain> drain_;
};

TEST_F(DrainTest, DeliversInOrderAndRemovesWhatWasTaken) {
  add(kServiceDsn, eventEnvelope("a"));
  add(kServiceDsn, checkInEnvelope("c1", "in_progress"));
  add(kServiceDsn, checkInEnvelope("c1", "ok"));
  drain_->runOnce();
  EXPECT_EQ(sent(), (std::vector<std::string>{"event a", "check-in c1 of monitor backup",
                                              "check-in c1 of monitor backup"}));
  // Both check-ins have the same description, so their order shows only in the bodies.
  EXPECT_NE(requests_[1].body.find("in_progress"), std::string::npos);
  EXPECT_EQ(requests_[0].url, "http://127.0.0.1:9000/api/5/envelope/");
  EXPECT_NE(requests_[0].body.find("\"sent_at\":\"2026-01-01T00:00:00.000000Z\""),
            std::string::npos);
  EXPECT_TRUE(spool_->items().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DrainTest, AnOutageHoldsTheDsnBackAndItsEndIsTold) {
  add(kServiceDsn, eventEnvelope("a"));
  add(kServiceDsn, eventEnvelope("b"));
  add(kOtherDsn, eventEnvelope("c"));
  // The first answer goes to "a" and the second to "c", because "b" is not tried after the failure
  // before it on the same DSN.
  answers_ = {std::unexpected(base::Failure("connection refused")), status(200)};
  const absl::Time next = drain_->runOnce();
  // "a" failed: "b" waits behind it; the other DSN goes on.
  EXPECT_EQ(sent(), (std::vector<std::string>{"event a", "event c"}));
  // runOnce returns when it next has something to do: here the end of the first retry delay.
  EXPECT_EQ(next, now_ + absl::Seconds(1));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "quillpost-forwarder cannot reach http://127.0.0.1:9000/5, keeping its envelopes in "
            "the spool: connection refused");
  // Before the retry delay nothing is tried.
  now_ += absl::Milliseconds(500);
  drain_->runOnce();
  EXPECT_EQ(requests_.size(), 2u);
  // Now 1.5 s after the failure, past the delay of 1 s. The script is empty, so both envelopes are
  // answered with 200.
  now_ += absl::Seconds(1);
  drain_->runOnce();
  EXPECT_EQ(sent(), (std::vector<std::string>{"event a", "event c", "event a", "event b"}));
  EXPECT_TRUE(spool_->items().empty());
  // The outage was told once when it began; its end adds one line for the contact and one for the
  // count of envelopes delivered.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1],
            "quillpost-forwarder reached http://127.0.0.1:9000/5 again, unreachable since "
            "2026-01-01T00:00:00Z");
  EXPECT_EQ(lines_[2],
            "quillpost-forwarder delivered 2 envelopes to http://127.0.0.1:9000/5 "
            "after its outage");
  std::ifstream statusFile(dir_.path() + "/status");
  std::stringstream status;
  status << statusFile.rdbuf();
  // The success at 1.5 s is written as second 01, since the fraction is cut off. The reason of the
  // last failure stays after the recovery, while unreachable-since goes back to "-". A DSN that
  // never failed has no reason at all.
  EXPECT_EQ(status.str(),
            "spool depth=0 bytes=0 oldest-received=-\n"
            "http://127.0.0.1:9000/5 last-success=2026-01-01T00:00:01Z "
            "last-failure=2026-01-01T00:00:00Z unreachable-since=- reason=\"connection refused\"\n"
            "http://127.0.0.1:9001/6 last-success=2026-01-01T00:00:00Z last-failure=- "
            "unreachable-since=-\n");
}

TEST_F(DrainTest, AnswersDecideWhatBecomesOfAnEnvelope) {
  // A 2xx answer removes the envelope silently. 500, 503, 408 and 429 may pass with time, so the
  // envelope stays; 400, 403 and 413 would only repeat, so it is dropped. Both of these write one
  // journal line.
  const struct {
    int status;
    std::size_t left;   // envelopes left in the spool
    std::size_t lines;  // journal lines
  } kCases[] = {
      {200, 0, 0}, {202, 0, 0}, {500, 1, 1}, {503, 1, 1}, {408, 1, 1},
      {429, 1, 1}, {400, 0, 1}, {413, 0, 1}, {403, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // The drain refers to the spool that SetUp is about to replace, so it has to go first. The new
    // drain also starts without the outage or rate limit of the case before.
    drain_.reset();
    lines_.clear();
    requests_.clear();
    SetUp();
    add(kServiceDsn, eventEnvelope("x"));
    answers_ = {status(c.status)};
    drain_->runOnce();
    EXPECT_EQ(spool_->items().size(), c.left);
    EXPECT_EQ(lines_.size(), c.lines);
    if (c.status == 400) {
      EXPECT_EQ(lines_[0],
                "quillpost-forwarder dropped event x: the service answered HTTP status 400");
    }
    if (c.status == 429) {
      EXPECT_EQ(lines_[0],
                "quillpost-forwarder is rate limited by http://127.0.0.1:9000/5 (no limit "
                "named: 60 seconds): the envelopes it limits wait in the spool");
    }
    // The cases share one directory, and a reopened spool finds what was left there. Without this,
    // the envelope kept for 500 would add to the count for 503.
    for (const SpoolItem& item : spool_->items()) ASSERT_TRUE(spool_->remove(item));
  }
}

TEST_F(DrainTest, ARateLimitHoldsItsCategoryOnly) {
  add(kServiceDsn, checkInEnvelope("c1", "in_progress"));
  add(kServiceDsn, eventEnvelope("a"));
  add(kServiceDsn, checkInEnvelope("c1", "ok"));
  // The limit covers the category "monitor" for 10 s. The 429 answers the first check-in; the
  // event finds the script empty and gets 200.
  answers_ = {transport::HttpAnswer{429, "10:monitor", std::nullopt}};
  drain_->runOnce();
  // The check-ins wait for the limit's end, in their order; the event goes.
  EXPECT_EQ(sent(), (std::vector<std::string>{"check-in c1 of monitor backup", "event a"}));
  now_ += absl::Seconds(11);
  drain_->runOnce();
  // The first check-in, the event, the first check-in again, then the second. The second was held
  // back without a request of its own.
  EXPECT_EQ(requests_.size(), 4u);
  EXPECT_NE(requests_[2].body.find("in_progress"), std::string::npos);
  EXPECT_NE(requests_[3].body.find("\"ok\""), std::string::npos);
  EXPECT_TRUE(spool_->items().empty());
}

// The listener's thread commits while the drain's thread sends and removes,
// and the status is read meanwhile: under ThreadSanitizer, this checks the
// drain's locking.
TEST_F(DrainTest, ItsThreadDeliversWhatArrives) {
  ASSERT_TRUE(drain_->start());
  for (int i = 0; i < 20; ++i) {
    // Alternating DSNs give the drain ten envelopes for each of the two.
    add(i % 2 == 0 ? kServiceDsn : kOtherDsn, eventEnvelope(std::to_string(i)));
    static_cast<void>(drain_->status());
  }
  // Polls for up to 1000 * 10 ms, about 10 s, and ends early once the spool is empty.
  for (int wait = 0; wait < 1000 && !spool_->items().empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The drain's thread appends to requests_ without a lock, so the thread has to be stopped before
  // the test reads the list.
  drain_->stop();
  EXPECT_TRUE(spool_->items().empty());
  EXPECT_EQ(requests_.size(), 20u);
  EXPECT_EQ(drain_->status().size(), 2u);
}

TEST_F(DrainTest, DropsWhatOutlivedTheSpoolsAge) {
  add(kServiceDsn, eventEnvelope("old"));
  // Eight days are 691200 s, past the spool's 604800 s, which is seven days. The envelope is
  // dropped before a request is made for it.
  now_ += absl::Hours(24 * 8);
  drain_->runOnce();
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(spool_->items().empty());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "quillpost-forwarder dropped event old: older than the spool's maximum age of "
            "604800 s");
}

}  // namespace
}  // namespace forwarder
