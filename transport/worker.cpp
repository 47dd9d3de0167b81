/*
 * Hands envelopes from calling threads to one background thread through a bounded queue. submit
 * filters and queues; run takes envelopes from the front, and deliver filters again, serializes
 * and posts, feeding the limits of each answer back into the filter. Two counters under the
 * queue's mutex, one raised on queueing and one after delivery or drop, let flush tell when
 * earlier work is done. The request itself runs without that mutex, so it does not hold up
 * callers.
 */
#include "transport/worker.hpp"

#include <new>
#include <string>
#include <system_error>

#include "transport/envelope.hpp"
#include "transport/identity.hpp"

namespace transport {

SendWorker::SendWorker(Dsn dsn, std::unique_ptr<HttpSender> sender, base::Clock clock)
    : dsn_(std::move(dsn)), clock_(clock), sender_(std::move(sender)), limits_(clock_) {
  try {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // With no thread to empty the queue, submit drops everything; both counters stay at 0, so
    // flush returns true at once.
    running_ = false;
  }
}

SendWorker::~SendWorker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the change could fall between the worker's test of the flag and its
    // sleep, and the wake-up would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SendWorker::keepUnlimitedItems(Envelope& envelope) const {
  std::erase_if(envelope.items,
                [&](const EnvelopeItem& item) { return limits_.isLimited(item.category); });
  return !envelope.items.empty();
}

void SendWorker::submit(Envelope envelope) {
  if (!running_ || !keepUnlimitedItems(envelope)) return;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(envelope));
    ++submitted_;
  }
  wake_.notify_one();
}

void SendWorker::submit(nlohmann::json event) {
  base::Result<Envelope> envelope =
      itemEnvelope(std::move(event), kEventItem, kErrorCategory, &dsn_);
  if (envelope) submit(std::move(*envelope));
}

bool SendWorker::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Later submissions do not prolong the wait. Envelopes are taken in order by one thread, so a
  // count is enough: with 5 submitted and 3 dealt with, this waits until dealtWith_ reaches 5.
  const std::uint64_t target = submitted_;
  return finished_.wait_until(lock, deadline, [&] { return dealtWith_ >= target; });
}

void SendWorker::run() {
  for (;;) {
    Envelope envelope;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a queue that still holds envelopes; those are abandoned.
      if (stopping_) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
    }
    bool accepted = false;
    try {
      accepted = deliver(envelope);
    } catch (const std::bad_alloc&) {
      // No memory for the bytes (a huge message event): the envelope is
      // dropped like a failed request, and the thread goes on.
    }
    // The envelope header names the event it carries (a check-in's names none).
    std::string acceptedId;
    if (accepted && envelope.header.is_object()) {
      const auto id = envelope.header.find("event_id");
      if (id != envelope.header.end() && id->is_string()) acceptedId = id->get<std::string>();
    }
    envelope = Envelope();
    {
      std::lock_guard lock(mutex_);
      // Recorded under the same lock as the count, so after a successful flush wasAccepted already
      // knows the outcome.
      if (!acceptedId.empty()) accepted_.insert(std::move(acceptedId));
      ++dealtWith_;
    }
    finished_.notify_all();
  }
}

bool SendWorker::wasAccepted(const std::string& eventId) {
  std::lock_guard lock(mutex_);
  return accepted_.contains(eventId);
}

bool SendWorker::deliver(Envelope& envelope) {
  // A limit announced by an earlier answer applies to envelopes already queued.
  if (!keepUnlimitedItems(envelope)) return false;
  base::Result<std::string> bytes = serializeEnvelope(envelope, clock_());
  if (!bytes) return false;

  HttpRequest request;
  request.url = dsn_.envelopeUrl();
  request.headers = {
      "Content-Type: application/x-sentry-envelope",
      "X-Sentry-Auth: " + dsn_.authHeader(kClientName, kClientVersion),
      "User-Agent: " + std::string(kClientName) + "/" + std::string(kClientVersion),
  };
  request.body = std::move(*bytes);
  // A failed request is dropped like an error answer: nothing is retried.
  const base::Result<HttpAnswer> answer = sender_->post(request);
  if (!answer) return false;
  // Comes before the status is judged, since an error answer such as a 429 can announce limits
  // too.
  limits_.update(answer->status, answer->sentryRateLimits, answer->retryAfter);
  return answer->status >= 200 && answer->status < 300;
}

}  // namespace transport
