/*
 * Sends events from one background thread, so that submit does not wait for the network. An event
 * passes from submit through the queue to run, which has deliver build its envelope and post it.
 * The mutex guards the queue, both counters and the accepted ids, and is not held during a post.
 * Each queued event is tried at most once, and a failed one still counts as dealt with.
 */
#include "delivery/worker.hpp"

#include <new>
#include <string>
#include <system_error>

#include "delivery/envelope.hpp"
#include "delivery/identity.hpp"

namespace delivery {
namespace {

// The category of every event quillpost sends.
constexpr std::string_view kCategory = "error";

}  // namespace

DeliveryWorker::DeliveryWorker(Dsn dsn, std::unique_ptr<HttpSender> sender, base::Clock clock)
    : dsn_(std::move(dsn)), clock_(clock), sender_(std::move(sender)), limits_(clock_) {
  try {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread submit drops every event, so the counters stay equal and flush returns true
    // at once.
    running_ = false;
  }
}

DeliveryWorker::~DeliveryWorker() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a delivery in progress to end.
  if (thread_.joinable()) thread_.join();
}

void DeliveryWorker::submit(nlohmann::json event) {
  if (!running_ || limits_.isLimited(kCategory)) return;
  {
    std::lock_guard lock(mutex_);
    // An event dropped here is not counted, so flush never waits for it.
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(event));
    ++submitted_;
  }
  wake_.notify_one();
}

bool DeliveryWorker::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Later submissions do not extend the wait: with 5 submitted and 3 dealt with, it ends at 5.
  const std::uint64_t target = submitted_;
  return finished_.wait_until(lock, deadline, [&] { return dealtWith_ >= target; });
}

void DeliveryWorker::run() {
  for (;;) {
    nlohmann::json event;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so events still queued at shutdown are not sent.
      if (stopping_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    bool accepted = false;
    try {
      accepted = deliver(event);
    } catch (const std::bad_alloc&) {
      // No memory for the envelope (a huge message event): the event is
      // dropped like a failed request, and the thread goes on.
    }
    std::string acceptedId;
    if (accepted && event.is_object()) {
      const auto id = event.find("event_id");
      if (id != event.end() && id->is_string()) acceptedId = id->get<std::string>();
    }
    event = nlohmann::json();
    {
      std::lock_guard lock(mutex_);
      // Recorded together with the count, so an accepted id is visible once flush returns true.
      if (!acceptedId.empty()) accepted_.insert(std::move(acceptedId));
      ++dealtWith_;
    }
    finished_.notify_all();
  }
}

bool DeliveryWorker::wasAccepted(const std::string& eventId) {
  std::lock_guard lock(mutex_);
  return accepted_.contains(eventId);
}

bool DeliveryWorker::deliver(const nlohmann::json& event) {
  // A limit announced by an earlier answer applies to events already queued.
  if (limits_.isLimited(kCategory)) return false;
  base::Result<std::string> envelope = buildEnvelope(event, dsn_, clock_());
  if (!envelope) return false;

  HttpRequest request;
  request.url = dsn_.envelopeUrl();
  request.headers = {
      "Content-Type: application/x-sentry-envelope",
      "X-Sentry-Auth: " + dsn_.authHeader(kClientName, kClientVersion),
      "User-Agent: " + std::string(kClientName) + "/" + std::string(kClientVersion),
  };
  request.body = std::move(*envelope);
  // A failed request is dropped like an error answer: nothing is retried.
  const base::Result<HttpAnswer> answer = sender_->post(request);
  if (!answer) return false;
  // Error answers can announce limits too, so this comes before the status is judged.
  limits_.update(answer->status, answer->sentryRateLimits, answer->retryAfter);
  return answer->status >= 200 && answer->status < 300;
}

}  // namespace delivery
