/*
 * Builds the JSON for a cron check-in. checkInPayload assembles the whole object and calls the
 * other two functions for the status text and the nested monitor configuration. The functions keep
 * no state, and an optional value that is unset leaves its key out instead of writing null.
 */
#include "reporting/check_in.hpp"

namespace reporting {

std::string_view checkInStatusName(CheckInStatus status) {
  switch (status) {
    case CheckInStatus::kInProgress:
      return "in_progress";
    case CheckInStatus::kOk:
      return "ok";
    case CheckInStatus::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it counts as an
  // error.
  return "error";
}

nlohmann::json monitorConfigJson(const MonitorConfig &config) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto *crontab = std::get_if<CrontabSchedule>(&config.schedule)) {
    // Each inner pair starts with a string, so nlohmann reads the list as an object, not as an
    // array.
    out["schedule"] = {{"type", "crontab"}, {"value", crontab->expression}};
  } else {
    const auto &interval = std::get<IntervalSchedule>(config.schedule);
    out["schedule"] = {{"type", "interval"}, {"value", interval.value}, {"unit", interval.unit}};
  }
  // These tests ask whether a value is set, not whether it is nonzero: a margin of 0 is still
  // written.
  if (config.checkinMarginMinutes) out["checkin_margin"] = *config.checkinMarginMinutes;
  if (config.maxRuntimeMinutes) out["max_runtime"] = *config.maxRuntimeMinutes;
  if (config.timezone) out["timezone"] = *config.timezone;
  if (config.failureIssueThreshold) out["failure_issue_threshold"] = *config.failureIssueThreshold;
  if (config.recoveryThreshold) out["recovery_threshold"] = *config.recoveryThreshold;
  return out;
}

nlohmann::json checkInPayload(const CheckIn &checkIn, const EventSettings &settings,
                              std::string_view traceId) {
  nlohmann::json out = {
      {"check_in_id", checkIn.checkInId},
      {"monitor_slug", checkIn.monitorSlug},
      {"status", std::string(checkInStatusName(checkIn.status))},
      {"contexts", {{"trace", {{"trace_id", std::string(traceId)}}}}},
  };
  if (checkIn.durationSeconds) out["duration"] = *checkIn.durationSeconds;
  // The release is a plain string whose empty value means unset, whereas the environment is an
  // optional and is written whenever it holds a value.
  if (!settings.release.empty()) out["release"] = settings.release;
  if (settings.environment) out["environment"] = *settings.environment;
  if (checkIn.monitorConfig) out["monitor_config"] = monitorConfigJson(*checkIn.monitorConfig);
  return out;
}

}  // namespace reporting
