// quillpost-status: what ran, what failed and what never ran, from the
// journal and the service manager: one row per job that quillpost's programs
// wrote entries for (quillpost-run monitors, cron jobs by their mail, units
// with quillpost-notify reports) and per systemd timer (timers.hpp), as a
// table, as JSON or as one summary line.
//
//   quillpost-status                 the table
//   quillpost-status --since 7d backup
//   quillpost-status --summary       "12 jobs: 11 ok, 1 failing"
//
// With --watch it is the job watch instead (watch.hpp), run by
// quillpost-watch.timer: a "missed" entry for each job overdue beyond its
// margin, a "back" entry when it runs again, and the machine's checks
// (checks.hpp: cron stopped, a timer broken or stopped, the forwarder's spool
// waiting too long), each told when it begins and when it ends. The watch is a mode of this
// program rather than one of its own: it reads the same entries into the
// same table, and one binary alone links libsystemd.
//
// Exit status: 0; 1 when the journal could not be read (or, watching, an
// entry or the state file could not be written); 2 for a wrong command line.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/answer.hpp"
#include "app/version.hpp"
#include "base/field_names.hpp"
#include "base/file_system.hpp"
#include "base/host.hpp"
#include "cmd/quillpost-status/checks.hpp"
#include "cmd/quillpost-status/jobs.hpp"
#include "cmd/quillpost-status/journal_source.hpp"
#include "cmd/quillpost-status/options.hpp"
#include "cmd/quillpost-status/render.hpp"
#include "cmd/quillpost-status/timers.hpp"
#include "cmd/quillpost-status/unit_source.hpp"
#include "cmd/quillpost-status/watch.hpp"
#include "diag/logline.hpp"
#include "diag/stdfds.hpp"
#include "journal/writer.hpp"

namespace {

// The most of the state file read: some thousand misses.
constexpr std::size_t kStateFileLimit = 256 << 10;
// Where cron keeps the users' crontabs (Debian's cron).
constexpr std::string_view kUserCrontabs = "/var/spool/cron/crontabs";

// Colour only for a person at a terminal that shows it, and not when
// NO_COLOR asks for none.
bool wantsColour(const base::Host& host) {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  if (const auto noColour = host.variable("NO_COLOR"); noColour && !noColour->empty()) return false;
  return host.variable("TERM") != "dumb";
}

// The watch's pass: under the state file's lock, the notices due, each
// entry sent and only a sent one recorded, so that a miss the journal did
// not take is tried again on the next pass and none is told twice.
int watch(const std::vector<status::JobRow>& rows, const status::MachineFacts& facts,
          const status::StatusOptions& options, const std::string& version,
          const base::FileSystem& files, const base::Host& host) {
  journal::JournalWriter journal(files);
  bool allSent = true;
  const base::Result<std::string> written =
      files.updateLocked(options.stateFile, kStateFileLimit, [&](std::string_view current) {
        status::ProblemState told = status::readProblemState(current);
        for (const status::ProblemNotice& notice :
             status::problemNoticesDue(facts, told, host.now())) {
          status::NoticeEntry entry = status::problemEntry(notice, host.localZone);
          entry.fields.emplace(base::field::kVersion, version);
          const base::Result<void> sent =
              journal.sendEntry(entry.message, entry.priority, entry.fields);
          if (!sent) {
            diag::writeDiagnosticLine(host, "Error writing the watch's entry",
                                      {{"problem", notice.problem.kind},
                                       {"subject", notice.problem.subject},
                                       {"error", sent.error().message()}});
            allSent = false;
            continue;
          }
          status::recordProblemNotice(told, notice);
        }
        status::WatchState state = status::readWatchState(current);
        for (const status::Notice& notice : status::noticesDue(rows, state, host.now())) {
          status::NoticeEntry entry = status::noticeEntry(notice, host.localZone);
          entry.fields.emplace(base::field::kVersion, version);
          const base::Result<void> sent =
              journal.sendEntry(entry.message, entry.priority, entry.fields);
          if (!sent) {
            diag::writeDiagnosticLine(host, "Error writing the watch's entry",
                                      {{"job", notice.job}, {"error", sent.error().message()}});
            allSent = false;
            continue;
          }
          status::recordNotice(state, notice);
        }
        return status::watchStateText(state) + status::problemStateText(told);
      });
  if (!written) {
    diag::writeDiagnosticLine(host, "Error keeping the watch's state",
                              {{"error", written.error().message()}});
    return 1;
  }
  return allSent ? 0 : 1;
}

// What the watch's checks look at: cron's state and whether crontab feeds
// jobs, the timers, and the forwarder's spool. What cannot be read is left
// out with a diagnostic line.
status::MachineFacts machineFacts(const std::vector<status::JobRow>& rows,
                                  std::vector<status::TimerUnit> timers, bool timersKnown,
                                  status::UnitSource* units, const status::StatusOptions& options,
                                  const base::FileSystem& files, const base::Host& host) {
  status::MachineFacts facts;
  facts.timersKnown = timersKnown;
  facts.timers = std::move(timers);
  if (units != nullptr) {
    base::Result<status::UnitState> cron = units->unitState("cron.service");
    if (cron) {
      facts.cron = std::move(*cron);
    } else {
      diag::writeDiagnosticLine(host, "Error asking for cron's state",
                                {{"error", cron.error().message()}});
    }
  }
  facts.crontabJobs =
      std::ranges::any_of(
          rows, [](const status::JobRow& r) { return r.kind == status::JobKind::kCron; }) ||
      status::hasUserCrontabs(files, std::string(kUserCrontabs));
  facts.spoolDirectory = options.spool;
  facts.spoolBound = options.spoolBound;
  base::Result<std::optional<absl::Time>> oldest = status::oldestInSpool(files, options.spool);
  if (oldest) {
    facts.spoolKnown = true;
    facts.spoolOldest = *oldest;
  } else {
    diag::writeDiagnosticLine(host, "Error reading the forwarder's spool",
                              {{"error", oldest.error().message()}});
  }
  return facts;
}

}  // namespace

int main(int argc, char** argv) {
  diag::ensureStandardDescriptors();
  diag::ignoreFailedWriteSignals();

  const base::Result<std::string> version = app::programVersion();
  const std::string versionText = version ? *version : "(devel)";
  std::variant<status::StatusOptions, app::Answer> read = status::readStatusOptions(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), versionText);
  if (const auto* answer = std::get_if<app::Answer>(&read)) return app::give(*answer);
  const status::StatusOptions& options = std::get<status::StatusOptions>(read);

  const base::Host host = base::processHost();
  const base::SystemFileSystem files(host);
  const absl::Time now = host.now();

  std::optional<absl::Time> since;
  if (options.since) {
    std::variant<absl::Time, std::string> when =
        status::readSince(*options.since, now, host.localZone);
    if (const auto* problem = std::get_if<std::string>(&when)) {
      return app::give({"", "quillpost-status: " + *problem + "\n", 2});
    }
    since = std::get<absl::Time>(when);
  }

  // The timers, from the service manager; none for another machine's journal
  // (--directory) or where no manager runs.
  std::unique_ptr<status::UnitSource> units;
  std::vector<status::TimerUnit> timers;
  bool timersKnown = false;  // a manager listed them
  if (!options.directory) {
    base::Result<std::unique_ptr<status::UnitSource>> manager = status::openSystemManager();
    base::Result<std::vector<status::TimerUnit>> listed;
    if (manager && *manager) {
      units = std::move(*manager);
      listed = units->timers();
    }
    if (!manager || !listed) {
      diag::writeDiagnosticLine(
          host, "Error asking for the timers",
          {{"error", (manager ? listed.error() : manager.error()).message()}});
    } else if (units) {
      timers = std::move(*listed);
      timersKnown = true;
    }
  }

  // The entries, into the table of jobs: quillpost's, then the manager's on
  // the timers' services.
  base::Result<std::unique_ptr<status::JournalSource>> source =
      status::openSystemJournal(options.directory);
  if (!source) {
    diag::writeDiagnosticLine(host, "Error reading the journal",
                              {{"error", source.error().message()}});
    return 1;
  }
  status::JobTable table({.recentRuns = options.recent, .jobs = status::kMaxJobs});
  const base::Result<void> done = (*source)->readEntries(
      since, status::kFieldsRead, [&](const status::JournalRecord& record) { table.add(record); });
  if (!done) {
    diag::writeDiagnosticLine(host, "Error reading the journal",
                              {{"error", done.error().message()}});
    return 1;
  }
  status::ServiceRuns serviceRuns;
  const base::Result<void> history =
      (*source)->readMatching(since, status::serviceMatches(timers), status::kServiceFieldsRead,
                              [&](const status::JournalRecord& record) {
                                if (const std::optional<status::Run> run = serviceRuns.add(record))
                                  table.addRun(*run);
                              });
  if (!history) {
    diag::writeDiagnosticLine(host, "Error reading the journal",
                              {{"error", history.error().message()}});
    return 1;
  }
  if (table.droppedRuns() > 0) {
    diag::writeDiagnosticLine(host, "Too many jobs: the runs of some are left out",
                              {{"runs", std::to_string(table.droppedRuns())}});
  }
  std::vector<status::JobRow> rows = table.rows(now, host.localZone);
  status::addTimerRows(rows, timers, now);

  if (options.watch) {
    const status::MachineFacts facts =
        machineFacts(rows, std::move(timers), timersKnown, units.get(), options, files, host);
    return watch(rows, facts, options, versionText, files, host);
  }

  std::erase_if(rows, [&](const status::JobRow& row) {
    return row.name.find(options.nameFilter) == std::string::npos;
  });
  if (options.json) {
    diag::writeAll(STDOUT_FILENO, status::jsonText(rows, host.localZone));
  } else if (options.summary) {
    diag::writeAll(STDOUT_FILENO, status::summaryLine(rows) + "\n");
  } else {
    diag::writeAll(STDOUT_FILENO, status::tableText(rows, host.localZone, wantsColour(host)));
  }
  return 0;
}
