// The monitor's schedule from a systemd timer (--schedule=timer): run as the
// service a timer starts, the runner reads the timer's OnCalendar= and sends
// it in crontab form, so that the schedule is written once, in the timer.
//
//   the service:  its name from /proc/self/cgroup (the last element, a
//                 ".service"; a user manager's when the path holds "user@")
//   the timer:    systemctl [--user] show -P TriggeredBy -- SERVICE
//   its schedule: systemctl [--user] show -P TimersCalendar -- TIMER, which
//                 prints "{ OnCalendar=*-*-* 03:00:00 ; next_elapse=... }"
//                 per OnCalendar=, in systemd's normalised form
//
// Sentry's crontab cannot say everything OnCalendar= can: only a calendar
// that maps exactly is sent, and otherwise nothing, with the reason.
//
//   base::Result<std::string> crontab = timerSchedule(files, runSystemctl);
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/file_system.hpp"

namespace runner {

// The type name of timerSchedule's failures.
inline constexpr std::string_view kTimerErrorType = "runner::TimerScheduleError";

// An OnCalendar= value in systemd's normalised form ("Mon..Fri *-*-*
// 03:00:00"), or one of minutely, hourly, daily, weekly, monthly, yearly,
// annually, as five crontab fields ("0 3 * * 1-5"). Fails with the reason it
// has no exact crontab form, one of
//   "seconds other than 0 (S)", "a year (Y)", "a time zone (Z)",
//   "the last days of a month (~)", "both days of the month and weekdays
//   (cron takes either, systemd both)", "a repetition in the weekdays",
//   "the field F is not understood", "expected weekdays, a date and a time"
std::variant<std::string, std::string> crontabOfCalendar(std::string_view calendar);

// The OnCalendar= values of systemctl's TimersCalendar property text.
std::vector<std::string> calendarsOfTimersProperty(std::string_view text);

// The service the runner runs in, from /proc/self/cgroup's text: its name,
// and whether a user's manager runs it; none outside a service.
struct ServiceName {
  std::string name;
  bool user = false;
};
std::optional<ServiceName> serviceOfCgroup(std::string_view cgroupText);

// Runs systemctl with `arguments` (after "systemctl") and answers its output.
using RunSystemctl =
    std::function<base::Result<std::string>(const std::vector<std::string>& arguments)>;

// The real one, through base::Subprocess; fails with "run systemctl: ...",
// "wait for systemctl: ..." or "systemctl ARGUMENTS exited with status N".
base::Result<std::string> runSystemctl(const std::vector<std::string>& arguments);

// The crontab form of the OnCalendar= of the timer that started this
// service. Fails with
//   "not run by a systemd service"                   no service in the cgroup
//   "SERVICE was not started by a timer"             TriggeredBy empty
//   "TIMER has no OnCalendar="                       (only OnActiveSec= and the like)
//   "TIMER has several OnCalendar= values"
//   "OnCalendar=VALUE of TIMER has no crontab form: REASON"
//   and those of reading /proc/self/cgroup and of `systemctl`.
[[nodiscard]] base::Result<std::string> timerSchedule(const base::FileSystem& files,
                                                      const RunSystemctl& systemctl);

}  // namespace runner
