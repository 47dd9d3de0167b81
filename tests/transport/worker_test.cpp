#include "transport/worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace transport {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Records each request and answers from a script (200 once it runs out);
// hold() makes posts wait until release().
class ScriptedSender final : public HttpSender {
 public:
  explicit ScriptedSender(std::deque<base::Result<HttpAnswer>> answers)
      : answers_(std::move(answers)) {}

  base::Result<HttpAnswer> post(const HttpRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    released_.wait(lock, [&] { return !holding_; });
    if (answers_.empty()) return HttpAnswer{200, std::nullopt, std::nullopt};
    base::Result<HttpAnswer> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;                          // guarded by mutex_
  std::deque<base::Result<HttpAnswer>> answers_;  // guarded by mutex_
  std::vector<HttpRequest> requests_;             // guarded by mutex_
};

struct Fixture {
  explicit Fixture(std::deque<base::Result<HttpAnswer>> answers = {},
                   const char* dsnText = "http://pub:sec@127.0.0.1:9000/sentry/5") {
    auto owned = std::make_unique<ScriptedSender>(std::move(answers));
    sender = owned.get();
    auto dsn = parseDsn(dsnText);
    EXPECT_TRUE(dsn.has_value());
    worker = std::make_unique<SendWorker>(*dsn, std::move(owned),
                                          [] { return absl::FromUnixSeconds(1772373909); });
  }
  ScriptedSender* sender;
  std::unique_ptr<SendWorker> worker;
};

json eventNumber(int n) {
  return {{"event_id", std::to_string(n)}, {"message", "event " + std::to_string(n)}};
}

// The event payload of an envelope: its third line.
std::string payloadOf(const HttpRequest& request) {
  const size_t first = request.body.find('\n');
  const size_t second = request.body.find('\n', first + 1);
  return request.body.substr(second + 1, request.body.size() - second - 2);
}

TEST(SendWorker, PostsEachEventInCaptureOrder) {
  Fixture f;
  for (int n = 1; n <= 3; ++n) f.worker->submit(eventNumber(n));
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  const std::vector<HttpRequest> requests = f.sender->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const HttpRequest& request = requests[n - 1];
    EXPECT_EQ(request.url, "http://127.0.0.1:9000/sentry/api/5/envelope/");
    EXPECT_EQ(
        request.headers,
        (std::vector<std::string>{
            "Content-Type: application/x-sentry-envelope",
            "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=sentry.native.quillpost/1.0.0, "
            "sentry_key=pub, sentry_secret=sec",
            "User-Agent: sentry.native.quillpost/1.0.0"}));
    EXPECT_EQ(payloadOf(request), eventNumber(n).dump());
    EXPECT_TRUE(request.body.starts_with(
        "{\"dsn\":\"http://pub:sec@127.0.0.1:9000/sentry/5\",\"event_id\":\"" + std::to_string(n) +
        "\","));
  }
}

TEST(SendWorker, DropsFailuresAndErrorAnswersWithoutRetrying) {
  Fixture f({std::unexpected(base::Failure("libcurl: Couldn't connect to server")),
             HttpAnswer{500, std::nullopt, std::nullopt},
             HttpAnswer{413, std::nullopt, std::nullopt}});
  for (int n = 1; n <= 4; ++n) f.worker->submit(eventNumber(n));
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  ASSERT_EQ(f.sender->requests().size(), 4u);
  EXPECT_EQ(payloadOf(f.sender->requests()[3]), eventNumber(4).dump());
}

// The front end's exit status rests on this: only a success answer counts.
TEST(SendWorker, TellsWhichEventsTheServiceTook) {
  Fixture f({std::unexpected(base::Failure("libcurl: Couldn't connect to server")),
             HttpAnswer{413, std::nullopt, std::nullopt},
             HttpAnswer{200, std::nullopt, std::nullopt},
             HttpAnswer{429, std::nullopt, std::nullopt}});
  f.sender->hold();
  for (int n = 1; n <= 4; ++n) f.worker->submit(eventNumber(n));
  EXPECT_FALSE(f.worker->wasAccepted("3"));  // not yet sent
  f.sender->release();
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  for (const auto& [id, taken] :
       {std::pair{"1", false}, {"2", false}, {"3", true}, {"4", false}, {"5", false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.worker->wasAccepted(id), taken);
  }
}

TEST(SendWorker, RateLimitDropsLaterEventsWithoutRequest) {
  const struct {
    const char* name;
    HttpAnswer answer;
    size_t requests;
  } kCases[] = {
      {"429 with Retry-After", {429, std::nullopt, "60"}, 1},
      {"429 without headers", {429, std::nullopt, std::nullopt}, 1},
      {"200 limiting errors", {200, "60:error:key", std::nullopt}, 1},
      {"200 limiting all categories", {200, "60::organization", std::nullopt}, 1},
      {"429 limiting another category only", {429, "60:transaction:key", "60"}, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.answer});
    // Events 2 and 3 are queued behind the first request: dropped at their turn.
    f.sender->hold();
    for (int n = 1; n <= 3; ++n) f.worker->submit(eventNumber(n));
    f.sender->release();
    EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
    // Event 4 comes once the limit is known: dropped at capture.
    f.worker->submit(eventNumber(4));
    EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
    EXPECT_EQ(f.sender->requests().size(), c.requests);
  }
}

TEST(SendWorker, FlushGivesUpAtItsTimeout) {
  Fixture f;
  EXPECT_TRUE(f.worker->flush(milliseconds(0)));
  f.sender->hold();
  f.worker->submit(eventNumber(1));
  EXPECT_FALSE(f.worker->flush(milliseconds(100)));
  f.sender->release();
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
}

TEST(SendWorker, FlushWaitsOnlyForEventsBeforeIt) {
  Fixture f;
  f.worker->submit(eventNumber(1));
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  f.sender->hold();
  f.worker->submit(eventNumber(2));
  EXPECT_FALSE(f.worker->flush(milliseconds(50)));
  f.sender->release();
}

TEST(SendWorker, KeepsAtMostABoundedQueue) {
  Fixture f;
  f.sender->hold();
  for (size_t n = 0; n < SendWorker::kMaxQueued + 50; ++n)
    f.worker->submit(eventNumber(static_cast<int>(n)));
  f.sender->release();
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  // The first event may have left the queue before the others came.
  EXPECT_GE(f.sender->requests().size(), SendWorker::kMaxQueued);
  EXPECT_LE(f.sender->requests().size(), SendWorker::kMaxQueued + 1);
}

TEST(SendWorker, DropsEventsThatAreNotObjects) {
  Fixture f;
  f.worker->submit(json::array({1, 2}));
  f.worker->submit(eventNumber(2));
  EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
  ASSERT_EQ(f.sender->requests().size(), 1u);
  EXPECT_EQ(payloadOf(f.sender->requests()[0]), eventNumber(2).dump());
}

// An envelope of a check-in and an event, as the job runner sends on failure.
Envelope checkInAndEvent(const Dsn& dsn) {
  auto envelope = itemEnvelope({{"check_in_id", "c"}, {"status", "error"}}, kCheckInItem,
                               kMonitorCategory, &dsn);
  EXPECT_TRUE(envelope.has_value());
  envelope->items.push_back({.type = "event", .category = "error", .payload = {{"event_id", "e"}}});
  return *envelope;
}

TEST(SendWorker, RateLimitLeavesOutTheItemsOfLimitedCategories) {
  const struct {
    const char* name;
    const char* limits;
    std::vector<std::string> itemTypes;  // of the second request; empty: none made
  } kCases[] = {
      {"monitor limited", "60:monitor:key", {"event"}},
      {"error limited", "60:error:key", {"check_in"}},
      {"both limited", "60:monitor;error:key", {}},
      {"another category limited", "60:transaction:key", {"check_in", "event"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f({HttpAnswer{429, c.limits, std::nullopt}});
    const Dsn dsn = *parseDsn("http://pub:sec@127.0.0.1:9000/sentry/5");
    f.worker->submit(eventNumber(1));
    EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
    f.worker->submit(checkInAndEvent(dsn));
    EXPECT_TRUE(f.worker->flush(milliseconds(10000)));
    const std::vector<HttpRequest> requests = f.sender->requests();
    ASSERT_EQ(requests.size(), c.itemTypes.empty() ? 1u : 2u);
    if (c.itemTypes.empty()) continue;
    std::vector<std::string> types;
    std::string_view rest(requests[1].body);
    rest.remove_prefix(rest.find('\n') + 1);
    while (!rest.empty()) {
      const auto header = nlohmann::json::parse(rest.substr(0, rest.find('\n')));
      types.push_back(header["type"]);
      rest.remove_prefix(rest.find('\n') + 1 + header["length"].get<size_t>() + 1);
    }
    EXPECT_EQ(types, c.itemTypes);
  }
}

}  // namespace
}  // namespace transport
