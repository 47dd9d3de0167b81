// Rate limits that the service announces, per data category, kept in memory
// for the life of the process (so every run starts without any).
//
//   RateLimits limits;
//   limits.update(answer.status, answer.sentryRateLimits, answer.retryAfter);
//   if (limits.isLimited("error")) { /* drop the event, send nothing */ }
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/host.hpp"

namespace transport {

class RateLimits {
 public:
  // `clock` gives the current time; tests pass their own.
  explicit RateLimits(base::Clock clock);

  // True while a deadline for `category`, or for all categories, lies ahead.
  // Thread-safe (takes the lock for reading).
  bool isLimited(std::string_view category) const;

  // Takes the limits an answer announces. With `sentryRateLimits` (the
  // X-Sentry-Rate-Limits header, "SECONDS:CAT;CAT:SCOPE:...", comma-separated,
  // no category meaning all), only that header counts; entries that cannot be
  // read are skipped. Without it, or with it empty (blanks only), a 429 limits
  // all categories for the seconds of `retryAfter`, or until the HTTP date it
  // names, or for 60 seconds when it is absent or unreadable. A deadline only ever moves later.
  // Thread-safe (takes the lock for writing).
  void update(int status, const std::optional<std::string>& sentryRateLimits,
              const std::optional<std::string>& retryAfter);

 private:
  void extend(std::string_view category, absl::Time deadline);  // needs mutex_ held for writing

  const base::Clock clock_;
  mutable std::shared_mutex mutex_;
  std::optional<absl::Time> allCategories_;                    // guarded by mutex_
  std::map<std::string, absl::Time, std::less<>> byCategory_;  // guarded by mutex_
};

}  // namespace transport
