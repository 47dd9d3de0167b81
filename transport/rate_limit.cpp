#include "transport/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace transport {
namespace {

// Longer announced limits are cut to this, which keeps the arithmetic on time
// points far from overflow whatever number an answer carries.
constexpr double kMaxSeconds = 10.0 * 365 * 24 * 3600;
constexpr double kDefaultRetryAfterSeconds = 60;

// A number of seconds: digits, optionally "." and digits (rounded up), or
// nothing when the text is anything else.
std::optional<double> parseSeconds(std::string_view text, bool allowFraction) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  size_t i = 0;
  for (; i < text.size() && base::isAsciiDigit(text[i]); ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kMaxSeconds);
  }
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    if (!allowFraction || text[i] != '.' || i + 1 == text.size()) return std::nullopt;
    bool fraction = false;
    for (++i; i < text.size(); ++i) {
      if (!base::isAsciiDigit(text[i])) return std::nullopt;
      fraction = fraction || text[i] != '0';
    }
    if (fraction) value = std::min(value + 1, kMaxSeconds);
  }
  return value;
}

// An HTTP date in any of the three forms HTTP allows (RFC 9110, 5.6.7).
std::optional<absl::Time> parseHttpDate(std::string_view text) {
  static constexpr std::array<const char*, 3> kFormats = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // asctime form
  };
  for (const char* format : kFormats) {
    absl::Time time;
    std::string error;
    if (absl::ParseTime(format, absl::string_view(text.data(), text.size()), absl::UTCTimeZone(),
                        &time, &error)) {
      return time;
    }
  }
  return std::nullopt;
}

}  // namespace

RateLimits::RateLimits(base::Clock clock) : clock_(std::move(clock)) {}

bool RateLimits::isLimited(std::string_view category) const {
  const absl::Time now = clock_();
  std::shared_lock lock(mutex_);
  if (allCategories_ && now < *allCategories_) return true;
  const auto it = byCategory_.find(category);
  return it != byCategory_.end() && now < it->second;
}

void RateLimits::extend(std::string_view category, absl::Time deadline) {
  if (category.empty()) {
    if (!allCategories_ || *allCategories_ < deadline) allCategories_ = deadline;
    return;
  }
  const auto it = byCategory_.find(category);
  if (it == byCategory_.end()) {
    byCategory_.emplace(std::string(category), deadline);
  } else if (it->second < deadline) {
    it->second = deadline;
  }
}

void RateLimits::update(int status, const std::optional<std::string>& sentryRateLimits,
                        const std::optional<std::string>& retryAfter) {
  const absl::Time now = clock_();
  const auto after = [now](double seconds) { return now + absl::Seconds(seconds); };

  // An empty header announces no limit: a 429 that carries one is read by
  // Retry-After alone, or it would limit nothing.
  if (sentryRateLimits && !base::trimBlanks(*sentryRateLimits).empty()) {
    std::unique_lock lock(mutex_);
    for (std::string_view limit : base::split(*sentryRateLimits, ',')) {
      const std::vector<std::string_view> fields = base::split(base::trimBlanks(limit), ':');
      const std::optional<double> seconds = parseSeconds(base::trimBlanks(fields[0]), true);
      if (!seconds) continue;
      const std::string_view categories =
          fields.size() > 1 ? base::trimBlanks(fields[1]) : std::string_view();
      if (categories.empty()) {
        extend("", after(*seconds));
        continue;
      }
      for (std::string_view category : base::split(categories, ';')) {
        category = base::trimBlanks(category);
        if (!category.empty()) extend(category, after(*seconds));
      }
    }
    return;
  }
  if (status != 429) return;

  absl::Time deadline = after(kDefaultRetryAfterSeconds);
  if (retryAfter) {
    const std::string_view value = base::trimBlanks(*retryAfter);
    if (const std::optional<double> seconds = parseSeconds(value, false)) {
      deadline = after(*seconds);
    } else if (const std::optional<absl::Time> date = parseHttpDate(value)) {
      // Clamped like a number of seconds, so a date in year 9999 cannot overflow.
      deadline = after(std::clamp(absl::ToDoubleSeconds(*date - now), 0.0, kMaxSeconds));
    }
  }
  std::unique_lock lock(mutex_);
  extend("", deadline);
}

}  // namespace transport
