// Cron check-ins: the payload of the `check_in` envelope item by which a job
// tells Sentry's cron monitors that it started and how it ended, with the
// monitor configuration that creates or updates the monitor on the way.
//
//   CheckIn start{.checkInId = newEventId(), .monitorSlug = "nightly-backup",
//                 .status = CheckInStatus::kInProgress};
//   client.captureCheckIn(start);
//   ...
//   client.captureCheckIn({..., .status = CheckInStatus::kOk, .durationSeconds
//   = 12.5});
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "reporting/event.hpp"

namespace reporting {

enum class CheckInStatus { kInProgress, kOk, kError };

// "in_progress", "ok" or "error".
std::string_view checkInStatusName(CheckInStatus status);

// A schedule in crontab form: five fields ("0 3 * * *").
struct CrontabSchedule {
  std::string expression;
};

// A schedule of one run every `value` `unit`s ("minute", "hour", "day",
// "week", "month" or "year").
struct IntervalSchedule {
  int value = 1;
  std::string unit;
};

// The monitor as the check-in asks Sentry to create or update it. Minutes are
// whole minutes, as the service takes them.
struct MonitorConfig {
  std::variant<CrontabSchedule, IntervalSchedule> schedule;
  std::optional<int> checkinMarginMinutes;   // how late a check-in may be
  std::optional<int> maxRuntimeMinutes;      // how long a run may stay in progress
  std::optional<std::string> timezone;       // of a crontab schedule, a tz database name
  std::optional<int> failureIssueThreshold;  // failed runs in a row that open an issue
  std::optional<int> recoveryThreshold;      // good runs in a row that resolve it
};

struct CheckIn {
  std::string checkInId;  // 32 hexadecimal digits, the same for a run's start and end
  std::string monitorSlug;
  CheckInStatus status = CheckInStatus::kInProgress;
  std::optional<double> durationSeconds;  // at the end only
  std::optional<MonitorConfig> monitorConfig;
};

// The monitor_config object: schedule ({"type":"crontab","value":...} or
// {"type":"interval","value":N,"unit":...}) and each optional value that is set
// (checkin_margin, max_runtime, timezone, failure_issue_threshold,
// recovery_threshold).
nlohmann::json monitorConfigJson(const MonitorConfig &config);

// The check_in payload: check_in_id, monitor_slug, status, duration when set,
// release and environment from `settings` when set, monitor_config when set,
// and contexts.trace.trace_id `traceId`, which links the check-in to the
// run's events.
nlohmann::json checkInPayload(const CheckIn &checkIn, const EventSettings &settings,
                              std::string_view traceId);

}  // namespace reporting
