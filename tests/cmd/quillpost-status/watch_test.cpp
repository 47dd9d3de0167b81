/*
 * Checks how missed runs are noticed, remembered and reported. noticesDue compares the table's
 * rows with the state of earlier misses and gives the notices to send; recordNotice brings that
 * state up to date, and it survives between runs as text of one line per job. noticeEntry turns a
 * notice into a journal entry. Recording each miss is what keeps a job that stays overdue from
 * being reported again, until a later run brings its "back" notice.
 */
#include "cmd/quillpost-status/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace status {
namespace {

const absl::Time kWatchTime = absl::FromUnixSeconds(1'797'562'800);  // 2026-12-18 03:00:00 UTC

// The run counts as overdue 10 minutes after it was expected, so the tests place the clock 5
// minutes after the expected time for a job still on time and 11 minutes after it for a missed
// one.
JobRow scheduled(const std::string& name, absl::Time lastRun, absl::Time next) {
  JobRow row;
  row.kind = JobKind::kRunner;
  row.name = name;
  row.lastRun = status::Run();
  row.lastRun->name = name;
  row.lastRun->at = lastRun;
  row.schedule = "0 3 * * *";
  row.nextExpected = next;
  row.overdueAt = next + absl::Minutes(10);
  return row;
}

// Has neither a last run nor an expected one, so however late the clock stands there is nothing it
// could have missed.
JobRow unscheduled(const std::string& name) {
  JobRow row;
  row.kind = JobKind::kCron;
  row.name = name;
  return row;
}

// The schedule is the same for all notices; lastRun stays empty unless a test needs it.
Notice notice(Notice::Kind kind, JobKind jobKind, const std::string& job, absl::Time expected,
              std::optional<absl::Time> lastRun = std::nullopt) {
  return Notice{.kind = kind,
                .jobKind = jobKind,
                .job = job,
                .schedule = "0 3 * * *",
                .expected = expected,
                .lastRun = lastRun};
}

// Puts the notices on one line, so that a single comparison covers their number, order, kind, job
// and expected time. No notices give "".
std::string described(const std::vector<Notice>& notices) {
  std::string text;
  for (const Notice& n : notices) {
    text += (n.kind == Notice::Kind::kMissed ? "missed " : "back ") + n.job + " " +
            absl::FormatTime("%H:%M", n.expected, absl::UTCTimeZone()) + ";";
  }
  return text;
}

TEST(NoticesDue, OneMissAndOneReturnPerMissedRun) {
  const absl::Duration day = absl::Hours(24);
  const WatchState none;
  // The key is kind and name together, the value the time of the expected run whose miss was
  // already told. Here that is the run due one day after kWatchTime.
  const WatchState reported = {{{JobKind::kRunner, "backup"}, kWatchTime + day}};
  // In "back" the last run lies 6 hours after the recorded miss, which ends it. "out of the
  // window" has a recorded miss but no row for the job, so nothing shows that it ran again and no
  // notice is due. The name with a newline is passed over, since the state's text gives each job
  // one line and could not be read back.
  const struct {
    const char* name;
    std::vector<JobRow> rows;
    WatchState state;
    absl::Time now;
    std::string notices;
  } kCases[] = {
      {"on time",
       {scheduled("backup", kWatchTime, kWatchTime + day)},
       none,
       kWatchTime + day + absl::Minutes(5),
       ""},
      {"overdue",
       {scheduled("backup", kWatchTime, kWatchTime + day)},
       none,
       kWatchTime + day + absl::Minutes(11),
       "missed backup 03:00;"},
      {"already told",
       {scheduled("backup", kWatchTime, kWatchTime + day)},
       reported,
       kWatchTime + day + absl::Hours(5),
       ""},
      {"back",
       {scheduled("backup", kWatchTime + day + absl::Hours(6), kWatchTime + 2 * day)},
       reported,
       kWatchTime + day + absl::Hours(7),
       "back backup 03:00;"},
      {"out of the window", {}, reported, kWatchTime + 2 * day, ""},
      {"no schedule", {unscheduled("root: x")}, none, kWatchTime + 9 * day, ""},
      {"a name the file cannot hold",
       {scheduled("a\nb", kWatchTime, kWatchTime + day)},
       none,
       kWatchTime + 2 * day,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(noticesDue(c.rows, c.state, c.now)), c.notices);
  }
}

TEST(WatchState, RoundTripsThroughItsFile) {
  WatchState state;
  recordNotice(state,
               notice(Notice::Kind::kMissed, JobKind::kCron, "root: /usr/bin/x y", kWatchTime));
  recordNotice(state, notice(Notice::Kind::kMissed, JobKind::kRunner, "backup",
                             kWatchTime + absl::Hours(1)));
  // The lines follow the order of the state's keys, not the order of recording: the cron job was
  // recorded first but comes second. The name stands last, so the spaces in a command survive.
  const std::string text = watchStateText(state);
  EXPECT_EQ(text, "runner\t1797566400\tbackup\ncron\t1797562800\troot: /usr/bin/x y\n");
  // Lines that do not have the three expected columns are skipped and the good ones before them
  // are kept: one word without tabs, a line with "x" where the time belongs, and an empty line.
  EXPECT_EQ(readWatchState(text + "garbage\nunit\tx\tname\n\n"), state);
  // A return removes the job's line by kind and name. Its expected time is an hour earlier than
  // the recorded one, and the line still goes.
  recordNotice(state, notice(Notice::Kind::kBack, JobKind::kRunner, "backup", kWatchTime));
  EXPECT_EQ(watchStateText(state), "cron\t1797562800\troot: /usr/bin/x y\n");
}

// The message gives times in the given zone with their offset, the fields give them in UTC as
// 2026-12-18T03:00:00Z. Priorities are syslog's: 3, an error, for a miss and 5, a notice, for a
// return.
TEST(NoticeEntry, NamesTheJobItsScheduleAndTheRunItExpected) {
  const NoticeEntry missed = noticeEntry(notice(Notice::Kind::kMissed, JobKind::kRunner, "backup",
                                                kWatchTime, kWatchTime - absl::Hours(24)),
                                         absl::UTCTimeZone());
  EXPECT_EQ(missed.priority, 3);
  EXPECT_EQ(missed.message,
            "backup (runner) missed its run due at 2026-12-18 03:00:00 +00:00 "
            "(schedule 0 3 * * *)");
  // The whole map is compared, so this also shows that a missed notice carries no
  // QUILLPOST_LAST_RUN, although the notice has a last run.
  EXPECT_EQ(missed.fields,
            (std::map<std::string, std::string>{{"SYSLOG_IDENTIFIER", "quillpost-watch"},
                                                {"QUILLPOST_WATCH", "missed"},
                                                {"QUILLPOST_JOB", "backup"},
                                                {"QUILLPOST_JOB_KIND", "runner"},
                                                {"QUILLPOST_SCHEDULE", "0 3 * * *"},
                                                {"QUILLPOST_EXPECTED", "2026-12-18T03:00:00Z"}}));
  // The last run is 6 hours after the one that was due at 03:00, hence 09:00 in the text and in
  // the field.
  const NoticeEntry back = noticeEntry(notice(Notice::Kind::kBack, JobKind::kRunner, "backup",
                                              kWatchTime, kWatchTime + absl::Hours(6)),
                                       absl::UTCTimeZone());
  EXPECT_EQ(back.priority, 5);
  EXPECT_EQ(back.message,
            "backup (runner) ran again at 2026-12-18 09:00:00 +00:00, after missing "
            "its run due at 2026-12-18 03:00:00 +00:00");
  EXPECT_EQ(back.fields.at("QUILLPOST_WATCH"), "back");
  EXPECT_EQ(back.fields.at("QUILLPOST_LAST_RUN"), "2026-12-18T09:00:00Z");
}

}  // namespace
}  // namespace status
