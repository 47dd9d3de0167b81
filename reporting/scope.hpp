// The reporting client's scope: what every event of the run shares, namely the
// breadcrumbs recorded so far and the trace identity drawn once per process.
//
// Thread safety: mutex_ (a read/write lock) guards breadcrumbs_. Recording a
// breadcrumb takes it for writing, applying the scope to an event for
// reading. The trace identity never changes after construction and needs no
// lock.
#pragma once

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

namespace reporting {

class Scope {
 public:
  // The most breadcrumbs kept; the oldest leaves when another arrives.
  static constexpr std::size_t kMaxBreadcrumbs = 100;

  // A scope with no breadcrumbs and the given trace identity (32 and 16
  // hexadecimal digits).
  Scope(std::string traceId, std::string spanId);

  // A scope with no breadcrumbs and a freshly drawn trace identity.
  static Scope withFreshTraceIdentity();

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Appends `crumb` (a breadcrumb object of the event payload, timestamp
  // included), dropping the oldest beyond kMaxBreadcrumbs.
  void addBreadcrumb(nlohmann::json crumb);

  // Puts the scope into `event`: its breadcrumbs, oldest first, as
  // "breadcrumbs" (only when there are any), and the trace identity as
  // contexts.trace.
  void applyTo(nlohmann::json& event) const;

  const std::string& traceId() const { return traceId_; }
  const std::string& spanId() const { return spanId_; }

 private:
  mutable std::shared_mutex mutex_;
  std::deque<nlohmann::json> breadcrumbs_;  // guarded by mutex_
  const std::string traceId_;
  const std::string spanId_;
};

}  // namespace reporting
