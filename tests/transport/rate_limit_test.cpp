#include "transport/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace transport {
namespace {

using std::chrono::milliseconds;

struct Answer {
  int status;
  std::optional<std::string> sentryRateLimits;
  std::optional<std::string> retryAfter;
};

struct Probe {
  milliseconds after;  // since the answers came
  const char* category;
  bool limited;
};

constexpr auto kNone = std::nullopt;

TEST(RateLimits, FollowTheAnswers) {
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::vector<Probe> probes;
  } kCases[] = {
      {"429 with Retry-After seconds limits every category",
       {{429, kNone, "30"}},
       {{milliseconds(29999), "error", true},
        {milliseconds(29999), "transaction", true},
        {milliseconds(30000), "error", false}}},
      {"429 without Retry-After: 60 seconds",
       {{429, kNone, kNone}},
       {{milliseconds(59999), "error", true}, {milliseconds(60000), "error", false}}},
      {"429 with an unreadable Retry-After: 60 seconds",
       {{429, kNone, "soon"}},
       {{milliseconds(59999), "error", true}, {milliseconds(60000), "error", false}}},
      {"429 with a negative Retry-After: 60 seconds",
       {{429, kNone, "-5"}},
       {{milliseconds(59999), "error", true}, {milliseconds(60000), "error", false}}},
      {"429 with Retry-After in blanks",
       {{429, kNone, " 30 "}},
       {{milliseconds(29999), "error", true}, {milliseconds(30000), "error", false}}},
      {"429 with an HTTP date",
       {{429, kNone, "Sun, 01 Mar 2026 14:07:09 GMT"}},
       {{milliseconds(119999), "error", true}, {milliseconds(120000), "error", false}}},
      {"429 with an RFC 850 date",
       {{429, kNone, "Sunday, 01-Mar-26 14:07:09 GMT"}},
       {{milliseconds(119999), "error", true}, {milliseconds(120000), "error", false}}},
      {"429 with an asctime date",
       {{429, kNone, "Sun Mar  1 14:07:09 2026"}},
       {{milliseconds(119999), "error", true}, {milliseconds(120000), "error", false}}},
      {"429 with a date already past limits nothing",
       {{429, kNone, "Sun, 01 Mar 2026 14:00:00 GMT"}},
       {{milliseconds(0), "error", false}}},
      {"429 with a date far ahead",
       {{429, kNone, "Fri, 31 Dec 9999 23:59:59 GMT"}},
       {{milliseconds(86400000LL * 365 * 5), "error", true}}},
      {"X-Sentry-Rate-Limits wins over Retry-After",
       {{429, "10:transaction:key", "100"}},
       {{milliseconds(0), "error", false},
        {milliseconds(9999), "transaction", true},
        {milliseconds(10000), "transaction", false}}},
      {"X-Sentry-Rate-Limits without categories limits all, even on a 200",
       {{200, "10::organization", kNone}},
       {{milliseconds(9999), "error", true},
        {milliseconds(9999), "session", true},
        {milliseconds(10000), "error", false}}},
      {"X-Sentry-Rate-Limits with several limits and categories",
       {{429, "10:default;error;security:organization, 20:transaction:key", "2700"}},
       {{milliseconds(9999), "error", true},
        {milliseconds(10000), "error", false},
        {milliseconds(19999), "transaction", true},
        {milliseconds(0), "attachment", false}}},
      {"X-Sentry-Rate-Limits with blanks and extra fields",
       {{200, " 10 : error ; default : key : reason : ns : more ", kNone}},
       {{milliseconds(9999), "error", true}, {milliseconds(9999), "default", true}}},
      {"X-Sentry-Rate-Limits with fractional seconds rounds up",
       {{200, "1.5:error", kNone}},
       {{milliseconds(1999), "error", true}, {milliseconds(2000), "error", false}}},
      // An empty header on a 429 used to limit nothing at all.
      {"429 with an empty X-Sentry-Rate-Limits: Retry-After",
       {{429, "", "30"}},
       {{milliseconds(29999), "error", true},
        {milliseconds(29999), "monitor", true},
        {milliseconds(30000), "error", false}}},
      {"429 with an empty X-Sentry-Rate-Limits and no Retry-After: 60 seconds",
       {{429, "", kNone}},
       {{milliseconds(59999), "error", true}, {milliseconds(60000), "error", false}}},
      {"429 with a blank X-Sentry-Rate-Limits: 60 seconds",
       {{429, " \t ", "soon"}},
       {{milliseconds(59999), "monitor", true}, {milliseconds(60000), "monitor", false}}},
      {"an empty X-Sentry-Rate-Limits on a 200 limits nothing",
       {{200, "", kNone}, {200, " ", "30"}},
       {{milliseconds(0), "error", false}}},
      {"unreadable X-Sentry-Rate-Limits entries limit nothing, and still win over 429",
       {{429, "abc:error, :error, -5:error, 1.:error, ,,:", "100"}},
       {{milliseconds(0), "error", false}}},
      {"a huge number of seconds",
       {{200, "99999999999999999999999999999:error", kNone}},
       {{milliseconds(86400000LL * 365 * 5), "error", true}}},
      {"an error status without rate-limit headers limits nothing",
       {{500, kNone, kNone}, {200, kNone, "30"}, {0, kNone, kNone}},
       {{milliseconds(0), "error", false}}},
      {"a later deadline replaces an earlier one, never the reverse",
       {{429, kNone, "100"},
        {429, kNone, "10"},
        {200, "5:error", kNone},
        {200, "200:error", kNone}},
       {{milliseconds(99999), "transaction", true},
        {milliseconds(100000), "transaction", false},
        {milliseconds(199999), "error", true},
        {milliseconds(200000), "error", false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 2026-03-01T14:05:09Z
    absl::Time now = absl::FromUnixSeconds(1772373909);
    const auto start = now;
    RateLimits limits([&now] { return now; });
    EXPECT_FALSE(limits.isLimited("error"));
    for (const Answer& answer : c.answers)
      limits.update(answer.status, answer.sentryRateLimits, answer.retryAfter);
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(std::string(probe.category) + " after " + std::to_string(probe.after.count()) +
                   " ms");
      now = start + absl::FromChrono(probe.after);
      EXPECT_EQ(limits.isLimited(probe.category), probe.limited);
    }
  }
}

}  // namespace
}  // namespace transport
