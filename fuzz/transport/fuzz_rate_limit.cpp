// A run of answers fed to RateLimits under a clock the input moves, checking
// after each answer, through isLimited at fixed probe times:
//   - a deadline never moves earlier: a category limited at a probe time stays
//     limited there after every later answer;
//   - a category limited at a time is limited at every earlier time;
//   - no limit lasts beyond the cap (10 years after the answer that set it);
//   - a limit on a category no answer named comes from a limit on all, so it
//     holds for every category;
//   - an answer other than a 429 without X-Sentry-Rate-Limits (or with it
//     empty) changes nothing;
//   - a 429 with neither header, or with an empty X-Sentry-Rate-Limits and no
//     Retry-After, limits every category for 60 seconds.
//
// The input is one answer per line, fields separated by "|":
//   t=SECONDS   moves the clock first (may be negative; 0 to start with)
//   s=STATUS    the answer's status (200 when absent)
//   x=VALUE     its X-Sentry-Rate-Limits header (absent when not given)
//   r=VALUE     its Retry-After header (absent when not given)
//   p=SECONDS   adds a probe time, in seconds after the start
// for example "t=5|s=429|x=60:error;transaction:organization".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/text.hpp"
#include "property.hpp"
#include "transport/rate_limit.hpp"

namespace {

constexpr double kCapSeconds = 10.0 * 365 * 24 * 3600;  // transport/rate_limit.cpp's kMaxSeconds
constexpr std::size_t kMaxAnswers = 64;
constexpr std::size_t kMaxCategories = 16;  // beside the fixed ones
constexpr std::size_t kMaxProbes = 64;

// A name holding ",", which no X-Sentry-Rate-Limits header can give.
constexpr std::string_view kNeverNamed = "never,named";
// The categories always watched; the one never named comes first.
constexpr std::string_view kUsualCategories[] = {kNeverNamed,  "error",   "transaction", "session",
                                                 "attachment", "default", "monitor"};
constexpr std::size_t kNeverNamedIndex = 0;

struct Answer {
  double clockStep = 0;
  int status = 200;
  std::optional<std::string> sentryRateLimits;
  std::optional<std::string> retryAfter;
  std::optional<double> probe;
};

// An optionally negative whole number of at most 13 digits.
std::optional<double> parseNumber(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 13) return std::nullopt;
  double value = 0;
  for (char c : text) {
    if (!base::isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

Answer parseAnswer(std::string_view line) {
  Answer answer;
  for (std::string_view field : base::split(line, '|')) {
    if (field.size() < 2 || field[1] != '=') continue;
    const std::string_view value = field.substr(2);
    switch (field[0]) {
      case 't':
        answer.clockStep = parseNumber(value).value_or(0);
        break;
      case 's':
        if (const std::optional<double> status = parseNumber(value);
            status && *status >= 0 && *status < 1000) {
          answer.status = static_cast<int>(*status);
        }
        break;
      case 'x':
        answer.sentryRateLimits = std::string(value);
        break;
      case 'r':
        answer.retryAfter = std::string(value);
        break;
      case 'p':
        answer.probe = parseNumber(value);
        break;
    }
  }
  return answer;
}

// The categories to watch: the usual ones, every name the headers could
// carry (pieces between ",", ":" and ";", trimmed), and one never named.
std::vector<std::string> categoriesOf(const std::vector<Answer>& answers) {
  std::vector<std::string> categories(std::begin(kUsualCategories), std::end(kUsualCategories));
  std::size_t added = 0;
  for (const Answer& answer : answers) {
    if (!answer.sentryRateLimits) continue;
    std::string_view rest = *answer.sentryRateLimits;
    while (!rest.empty() && added < kMaxCategories) {
      const std::size_t end = std::min(rest.find_first_of(",:;"), rest.size());
      const std::string_view name = base::trimBlanks(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (name.empty() ||
          std::find(categories.begin(), categories.end(), name) != categories.end()) {
        continue;
      }
      categories.emplace_back(name);
      ++added;
    }
  }
  return categories;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Answer> answers;
  for (std::string_view line :
       base::split(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
    if (answers.size() == kMaxAnswers) break;
    answers.push_back(parseAnswer(line));
  }
  const std::vector<std::string> categories = categoriesOf(answers);

  const absl::Time start = absl::FromUnixSeconds(1772373909);  // 2026-03-01 14:05:09 UTC
  const absl::Duration cap = absl::Seconds(kCapSeconds);
  absl::Time now = start;
  transport::RateLimits limits([&now] { return now; });

  std::vector<absl::Time> probes;
  for (double seconds : {-1.0, 0.0, 1.0, 30.0, 59.0, 60.0, 61.0, 3600.0, 86400.0, 2147483648.0,
                         kCapSeconds - 1, kCapSeconds, kCapSeconds + 1, 2 * kCapSeconds}) {
    probes.push_back(start + absl::Seconds(seconds));
  }
  // limited[p][c]: whether categories[c] was limited at probes[p] after the last answer.
  std::vector<std::vector<bool>> limited(probes.size(),
                                         std::vector<bool>(categories.size(), false));
  std::optional<absl::Time> latestAnswer;

  const auto limitedAt = [&](absl::Time when, std::string_view category) {
    const absl::Time saved = now;
    now = when;
    const bool result = limits.isLimited(category);
    now = saved;
    return result;
  };

  for (const Answer& answer : answers) {
    now += absl::Seconds(answer.clockStep);
    if (answer.probe && probes.size() < kMaxProbes) {
      probes.push_back(start + absl::Seconds(*answer.probe));
      limited.emplace_back();
      for (const std::string& category : categories) {
        limited.back().push_back(limitedAt(probes.back(), category));
      }
    }
    limits.update(answer.status, answer.sentryRateLimits, answer.retryAfter);
    latestAnswer = latestAnswer ? std::max(*latestAnswer, now) : now;
    const bool announcesNoLimits =
        !answer.sentryRateLimits || base::trimBlanks(*answer.sentryRateLimits).empty();
    const bool changesNothing = announcesNoLimits && answer.status != 429;

    for (std::size_t p = 0; p < probes.size(); ++p) {
      for (std::size_t c = 0; c < categories.size(); ++c) {
        const bool isLimited = limitedAt(probes[p], categories[c]);
        fuzz::require(isLimited || !limited[p][c], "a deadline never moves earlier");
        if (changesNothing) {
          fuzz::require(isLimited == limited[p][c],
                        "an answer other than 429 without X-Sentry-Rate-Limits changes nothing");
        }
        limited[p][c] = isLimited;
      }
      if (limited[p][kNeverNamedIndex]) {
        for (std::size_t c = 0; c < categories.size(); ++c) {
          fuzz::require(limited[p][c], "a limit on all categories holds for each");
        }
      }
    }

    std::vector<std::size_t> byTime(probes.size());
    for (std::size_t p = 0; p < probes.size(); ++p) byTime[p] = p;
    std::sort(byTime.begin(), byTime.end(),
              [&probes](std::size_t a, std::size_t b) { return probes[a] < probes[b]; });
    for (std::size_t c = 0; c < categories.size(); ++c) {
      bool endedBefore = false;  // not limited at some earlier probe time
      for (std::size_t p : byTime) {
        fuzz::require(!(endedBefore && limited[p][c]),
                      "a category limited at a time is limited at every earlier time");
        endedBefore = endedBefore || !limited[p][c];
      }
    }

    for (const std::string& category : categories) {
      fuzz::require(!limitedAt(*latestAnswer + cap, category), "no limit lasts beyond the cap");
    }
    if (answer.status == 429 && announcesNoLimits && !answer.retryAfter) {
      for (const std::string& category : categories) {
        fuzz::require(limitedAt(now + absl::Seconds(59), category),
                      "a 429 without headers, or with an empty X-Sentry-Rate-Limits, limits "
                      "every category for 60 seconds");
      }
    }
  }
  return 0;
}
