// The send worker: the one thread that posts envelopes, one request at a
// time, in the order of capture, leaving out items whose rate-limit category
// the service has limited.
//
// Ownership and threads. The worker owns its queue, its sender and the rate
// limits. submit() and flush() may be called from any thread (the run
// sequence calls them from its one thread); the sender is used by the worker
// thread alone. Each member says which mutex guards it.
//
// Flush. flush(timeout) waits, on a condition variable, until every envelope
// submitted before it has been dealt with (sent, refused by a rate limit or
// dropped), and gives up when `timeout`, counted from its start, has passed;
// it never waits for the network beyond that.
//
// Lifetime. Destroying a worker stops its thread after the request in flight
// (tests do this). The program never destroys its worker: it lives until the
// process exits, and the exit abandons whatever request is in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "base/host.hpp"
#include "transport/dsn.hpp"
#include "transport/envelope.hpp"
#include "transport/http.hpp"
#include "transport/rate_limit.hpp"

namespace transport {

class SendWorker {
 public:
  // Starts the worker thread. `clock` stamps sent_at and times rate limits.
  SendWorker(Dsn dsn, std::unique_ptr<HttpSender> sender, base::Clock clock);
  ~SendWorker();
  SendWorker(const SendWorker&) = delete;
  SendWorker& operator=(const SendWorker&) = delete;

  // Queues `envelope` and returns at once. Leaves out each item whose
  // category is rate-limited now, and again when its turn comes; drops the
  // envelope, silently, when no item is left, when more than kMaxQueued
  // envelopes already wait, or when the thread could not be started. The
  // thread drops it too when memory runs out writing its bytes. No exception
  // leaves the thread.
  void submit(Envelope envelope);

  // Queues the envelope of the one event `event` (a finished event payload;
  // itemEnvelope with type "event" and category "error"), as submit does.
  // Drops an event that is not a JSON object.
  void submit(nlohmann::json event);

  // True once every envelope submitted before the call has been dealt with;
  // false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);

  // Whether the service answered the event whose "event_id" is `eventId` with
  // a success status (2xx). False while it is still queued or in flight.
  bool wasAccepted(const std::string& eventId);

  static constexpr size_t kMaxQueued = 100;

 private:
  void run();
  // Posts what is left of `envelope` once limited items are left out; true
  // when the service answered with a success status.
  bool deliver(Envelope& envelope);
  // Leaves out the items of `envelope` whose category is limited; false when
  // none is left.
  bool keepUnlimitedItems(Envelope& envelope) const;

  const Dsn dsn_;
  const base::Clock clock_;
  const std::unique_ptr<HttpSender> sender_;  // used by the worker thread only
  RateLimits limits_;                         // has its own lock

  std::mutex mutex_;
  std::condition_variable wake_;      // signals the worker: work or stop
  std::condition_variable finished_;  // signals flush: one more event dealt with
  std::deque<Envelope> queue_;        // guarded by mutex_
  std::uint64_t submitted_ = 0;       // guarded by mutex_; envelopes accepted so far
  std::uint64_t dealtWith_ = 0;       // guarded by mutex_; of those, sent or dropped
  std::set<std::string> accepted_;    // guarded by mutex_; event IDs answered with 2xx
  bool stopping_ = false;             // guarded by mutex_
  bool running_ = false;              // written before the thread starts, then read only
  std::thread thread_;
};

}  // namespace transport
