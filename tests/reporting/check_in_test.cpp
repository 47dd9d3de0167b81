#include "reporting/check_in.hpp"

#include <gtest/gtest.h>

namespace reporting {
namespace {

TEST(CheckInPayload, CarriesWhatTheDocumentedCheckInHas) {
  EventSettings settings;
  settings.release = "v1.2.3";
  settings.environment = "production";
  MonitorConfig interval{.schedule = IntervalSchedule{.value = 2, .unit = "hour"},
                         .checkinMarginMinutes = 5,
                         .maxRuntimeMinutes = std::nullopt,
                         .timezone = std::nullopt,
                         .failureIssueThreshold = std::nullopt,
                         .recoveryThreshold = 1};
  const struct {
    const char* name;
    CheckIn checkIn;
    EventSettings settings;
    std::string json;
  } kCases[] = {
      {"start, bare",
       {.checkInId = "c0ffee",
        .monitorSlug = "nightly",
        .status = CheckInStatus::kInProgress,
        .durationSeconds = std::nullopt,
        .monitorConfig = std::nullopt},
       EventSettings{},
       "{\"check_in_id\":\"c0ffee\",\"contexts\":{\"trace\":{\"trace_id\":\"ab\"}},"
       "\"monitor_slug\":\"nightly\",\"status\":\"in_progress\"}"},
      {"end with duration, release, environment and an interval",
       {.checkInId = "c0ffee",
        .monitorSlug = "nightly",
        .status = CheckInStatus::kError,
        .durationSeconds = 1.5,
        .monitorConfig = interval},
       settings,
       "{\"check_in_id\":\"c0ffee\",\"contexts\":{\"trace\":{\"trace_id\":\"ab\"}},"
       "\"duration\":1.5,\"environment\":\"production\",\"monitor_config\":{\"checkin_margin\":5,"
       "\"recovery_threshold\":1,\"schedule\":{\"type\":\"interval\",\"unit\":\"hour\",\"value\":2}"
       "},\"monitor_slug\":\"nightly\",\"release\":\"v1.2.3\",\"status\":\"error\"}"},
      {"ok",
       {.checkInId = "c",
        .monitorSlug = "m",
        .status = CheckInStatus::kOk,
        .durationSeconds = 0,
        .monitorConfig = std::nullopt},
       EventSettings{},
       "{\"check_in_id\":\"c\",\"contexts\":{\"trace\":{\"trace_id\":\"ab\"}},\"duration\":0.0,"
       "\"monitor_slug\":\"m\",\"status\":\"ok\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkInPayload(c.checkIn, c.settings, "ab").dump(), c.json);
  }
}

}  // namespace
}  // namespace reporting
