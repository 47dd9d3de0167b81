/*
 * Checks how the schedule of a systemd timer is found and put into crontab form. The first three
 * tests take the steps one at a time: translating a calendar expression, reading expressions from
 * a timer's property, and finding the service in cgroup text. The last runs the whole chain
 * through timerSchedule, from the process's cgroup to the service, the timer that triggers it, its
 * OnCalendar and the crontab. Files and systemctl answers are supplied by the test, so no systemd
 * is needed.
 */
#include "cmd/quillpost-run/timer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace runner {
namespace {

TEST(CrontabOfCalendar, MapsWhatCronCanSayExactly) {
  // A calendar is translated only when cron can express it without loss; otherwise the answer is a
  // reason that quotes the part at fault. Sunday is 0 in cron, so Sat..Mon would be the backward
  // range 6-1 and is written out as 6,0,1. A step from 00 gets an explicit range, 0-59/15. "3h"
  // fails as a whole, while "Someday" and hour 25 have the right shape and fail on one named
  // field.
  const struct {
    const char* calendar;
    int index;  // 0: a crontab, 1: the reason there is none
    const char* answer;
  } kCases[] = {
      {"*-*-* 03:00:00", 0, "0 3 * * *"},
      {"daily", 0, "0 0 * * *"},
      {"weekly", 0, "0 0 * * 1"},
      {"Mon..Fri *-*-* 07:30:00", 0, "30 7 * * 1-5"},
      {"Sat,Sun *-*-* 10:00:00", 0, "0 10 * * 6,0"},
      {"Sat..Mon *-*-* 10:00:00", 0, "0 10 * * 6,0,1"},
      {"*-*-* *:00/15:00", 0, "0-59/15 * * * *"},
      {"*-*-* *:*:00", 0, "* * * * *"},
      {"*-*-01 00:00:00", 0, "0 0 1 * *"},
      {"*-01,07-01 04:05:00", 0, "5 4 1 1,7 *"},
      {"*-*-* 08..17:00:00", 0, "0 8-17 * * *"},
      {"*-*-* 03:00:30", 1, "seconds other than 0 (30)"},
      {"2027-*-* 03:00:00", 1, "a year (2027)"},
      {"*-*-* 03:00:00 Europe/Vienna", 1, "a time zone (Europe/Vienna)"},
      {"*-*~01 03:00:00", 1, "the last days of a month (~)"},
      {"Mon *-*-01 03:00:00", 1,
       "both days of the month and weekdays (cron takes either, systemd both)"},
      {"*-*-* 3h", 1, "expected weekdays, a date and a time"},
      {"Someday *-*-* 03:00:00", 1, "the field weekdays is not understood (Someday)"},
      {"*-*-* 25:00:00", 1, "the field hour is not understood (25)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.calendar);
    // Both alternatives are std::string, so only the index tells a crontab from a reason, and
    // std::get has to be called by position: by type it would not compile.
    const std::variant<std::string, std::string> answer = crontabOfCalendar(c.calendar);
    EXPECT_EQ(static_cast<int>(answer.index()), c.index);
    EXPECT_EQ(answer.index() == 0 ? std::get<0>(answer) : std::get<1>(answer), c.answer);
  }
}

TEST(CalendarsOfTimersProperty, ReadsEachOnCalendar) {
  // An expression contains spaces and colons itself, so it must be taken up to the " ;" before
  // next_elapse. The elapse time, which looks much like a date expression, must not get into the
  // result.
  EXPECT_EQ(calendarsOfTimersProperty(
                "{ OnCalendar=*-*-* 03:00:00 ; next_elapse=Wed 2026-03-04 03:00:00 CET }\n"),
            std::vector<std::string>{"*-*-* 03:00:00"});
  // One line stands for one OnCalendar, and their order is kept. An empty property gives an empty
  // list, not a list with an empty string.
  EXPECT_EQ(calendarsOfTimersProperty("{ OnCalendar=Mon *-*-* 00:00:00 ; next_elapse=n/a }\n"
                                      "{ OnCalendar=*-*-01 00:00:00 ; next_elapse=n/a }\n"),
            (std::vector<std::string>{"Mon *-*-* 00:00:00", "*-*-01 00:00:00"}));
  EXPECT_EQ(calendarsOfTimersProperty(""), std::vector<std::string>{});
}

TEST(ServiceOfCgroup, TheServiceAndItsManager) {
  const auto system = serviceOfCgroup("0::/system.slice/backup.service\n");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->name, "backup.service");
  EXPECT_FALSE(system->user);
  const auto user =
      serviceOfCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/sync.service\n");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "sync.service");
  EXPECT_TRUE(user->user);
  // A login session ends in a .scope, so no service is found even though the path lies under
  // user.slice.
  EXPECT_FALSE(serviceOfCgroup("0::/user.slice/user-1000.slice/session-3.scope\n"));
  EXPECT_FALSE(serviceOfCgroup(""));
}

TEST(TimerSchedule, FromTheTimerThatStartedTheService) {
  // Each case stops one step further along the chain. "no service" has no answers at all, which
  // shows that systemctl is not asked once the cgroup names no service. A blank line is
  // systemctl's way of saying that a property is empty, and the failure then names the unit where
  // the search ended.
  const struct {
    const char* name;
    std::string cgroup;
    std::map<std::string, std::string> answers;  // "ARGUMENTS" -> output
    std::string result;                          // the crontab, or "! " and the failure
  } kCases[] = {
      {"a system timer",
       "0::/system.slice/backup.service\n",
       {{"show -P TriggeredBy -- backup.service", "backup.timer\n"},
        {"show -P TimersCalendar -- backup.timer",
         "{ OnCalendar=*-*-* 03:00:00 ; next_elapse=n/a }\n"}},
       "0 3 * * *"},
      {"a user's timer",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/sync.service\n",
       {{"--user show -P TriggeredBy -- sync.service", "sync.timer\n"},
        {"--user show -P TimersCalendar -- sync.timer",
         "{ OnCalendar=*-*-* *:00/15:00 ; next_elapse=n/a }\n"}},
       "0-59/15 * * * *"},
      {"no service",
       "0::/user.slice/user-1000.slice/session-3.scope\n",
       {},
       "! not run by a systemd service"},
      {"no timer",
       "0::/system.slice/backup.service\n",
       {{"show -P TriggeredBy -- backup.service", "\n"}},
       "! backup.service was not started by a timer"},
      {"a monotonic timer",
       "0::/system.slice/backup.service\n",
       {{"show -P TriggeredBy -- backup.service", "backup.timer\n"},
        {"show -P TimersCalendar -- backup.timer", "\n"}},
       "! backup.timer has no OnCalendar="},
      {"a calendar without a crontab form",
       "0::/system.slice/backup.service\n",
       {{"show -P TriggeredBy -- backup.service", "backup.timer\n"},
        {"show -P TimersCalendar -- backup.timer",
         "{ OnCalendar=*-*-* 03:00:30 ; next_elapse=n/a }\n"}},
       "! OnCalendar=*-*-* 03:00:30 of backup.timer has no crontab form: seconds other than 0 "
       "(30)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files["/proc/self/cgroup"] = c.cgroup;
    // Joins the arguments with spaces and looks them up in the case's answers. A call that is not
    // listed returns a failure naming it, which ends up in the compared text: a missing --user,
    // for example, fails the case and shows the command that was really asked for.
    const RunSystemctl systemctl =
        [&](const std::vector<std::string>& arguments) -> base::Result<std::string> {
      std::string key;
      for (const std::string& argument : arguments) key += (key.empty() ? "" : " ") + argument;
      const auto it = c.answers.find(key);
      if (it == c.answers.end()) return std::unexpected(base::Failure("unexpected: " + key));
      return it->second;
    };
    const base::Result<std::string> schedule = timerSchedule(files, systemctl);
    // Success and failure are folded into one string, with "! " before a failure's message. No
    // crontab starts that way, so the two cannot be mistaken for each other.
    EXPECT_EQ(schedule ? *schedule : "! " + schedule.error().message(), c.result);
  }
}

}  // namespace
}  // namespace runner
