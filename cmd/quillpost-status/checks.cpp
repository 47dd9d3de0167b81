/*
 * Derives the machine's problems from gathered facts and compares them with those already told, so
 * that an entry is due only when a problem begins or ends. readProblemState turns the saved text
 * into a map, problemNoticesDue compares it with what machineProblems finds, and problemEntry
 * words each notice. The comparison leaves the map alone: recordProblemNotice must be called for
 * each notice written, and one left out comes up again on the next pass. Problems are matched by
 * kind and subject, so both must stay the same from pass to pass.
 */
#include "cmd/quillpost-status/checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "base/errors.hpp"
#include "base/field_names.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

namespace status {
namespace {

namespace field = base::field;

// The reader and the writer of the state share this prefix. Its tab keeps a longer first word from
// matching.
constexpr std::string_view kLinePrefix = "problem\t";

Problem unitProblem(std::string kind, const std::string& unit, const UnitState& state,
                    std::string message) {
  return {.kind = std::move(kind),
          .subject = unit,
          .message = std::move(message),
          .fields = {{std::string(field::kLoadState), state.loadState},
                     {std::string(field::kActiveState), state.activeState}}};
}

}  // namespace

base::Result<std::optional<absl::Time>> oldestInSpool(const base::FileSystem& files,
                                                      const std::string& directory) {
  constexpr std::string_view kSpoolLine = "spool ";
  constexpr std::string_view kOldest = "oldest-received=";
  // A missing spool is an ordinary case, answered before the read could make a failure of it.
  if (files.kindOf(directory) != base::FileKind::kDirectory) return std::nullopt;
  const std::string path = directory + "/status";
  base::Result<std::string> status = files.readFile(path, 1 << 20);
  // A missing file is known only by the end of the failure's message, so this depends on readFile
  // closing it with ": " and the system's text for ENOENT.
  if (!status && status.error().message().ends_with(": " + base::systemText(ENOENT))) {
    return std::nullopt;  // a forwarder that never ran
  }
  // Other failures, such as a refused read, are passed on, so that the caller can tell an
  // unreadable spool from an empty one.
  if (!status) return std::unexpected(status.error());
  for (std::string_view line : base::split(*status, '\n')) {
    if (!line.starts_with(kSpoolLine)) continue;
    for (std::string_view word : base::split(line.substr(kSpoolLine.size()), ' ')) {
      // A "-" stands for an empty spool. It is passed over, and without another time the search
      // ends in nothing.
      if (!word.starts_with(kOldest) || word == "oldest-received=-") continue;
      absl::Time when;
      std::string error;
      // A time that does not parse is a failure and not "nothing", which would pass for an empty
      // spool.
      if (!absl::ParseTime(absl::RFC3339_full, std::string(word.substr(kOldest.size())), &when,
                           &error)) {
        return std::unexpected(base::Failure("read " + path + ": " + std::string(line)));
      }
      return when;
    }
  }
  return std::nullopt;
}

// Names starting with a dot do not count, and neither does a directory that cannot be listed.
bool hasUserCrontabs(const base::FileSystem& files, const std::string& directory) {
  base::Result<std::vector<std::string>> names = files.listDirectory(directory);
  if (!names) return false;
  return std::ranges::any_of(*names, [](const std::string& n) { return !n.starts_with("."); });
}

std::vector<Problem> machineProblems(const MachineFacts& facts, absl::Time now) {
  std::vector<Problem> problems;
  if (facts.cron && facts.crontabJobs && facts.cron->activeState != "active") {
    // For a unit that is not loaded the load state says more: a missing cron.service is told as
    // "not-found" instead of "inactive".
    const std::string state =
        facts.cron->loadState == "loaded" ? facts.cron->activeState : facts.cron->loadState;
    problems.push_back(unitProblem("cron-stopped", "cron.service", *facts.cron,
                                   "cron.service is " + state + ", while crontab feeds jobs"));
  }
  for (const TimerUnit& timer : facts.timers) {
    if (timer.state.loadState != "loaded") {
      problems.push_back(unitProblem("timer-broken", timer.name, timer.state,
                                     timer.name + " failed to load (" + timer.state.loadState +
                                         "): " + timer.service + " will not run"));
    }
  }
  // A second loop puts the broken timers ahead of the inactive ones. As this one asks for
  // "loaded", a timer never gets both problems.
  for (const TimerUnit& timer : facts.timers) {
    const bool inactive =
        timer.state.activeState == "inactive" || timer.state.activeState == "failed";
    // Only "enabled" counts, so a timer that was disabled on purpose and then stopped is no
    // problem. States such as "activating" are not taken as inactive either.
    if (timer.state.loadState == "loaded" && inactive && timer.state.unitFileState == "enabled" &&
        !timer.state.conditionFailed) {
      problems.push_back(unitProblem("timer-inactive", timer.name, timer.state,
                                     timer.name + " is enabled but " + timer.state.activeState +
                                         ": " + timer.service + " will not run"));
    }
  }
  // An age equal to the bound is still accepted: with a bound of one hour, 3600 s is no problem
  // and 3601 s is.
  if (facts.spoolOldest && now - *facts.spoolOldest > facts.spoolBound) {
    const std::int64_t bound = absl::ToInt64Seconds(facts.spoolBound);
    problems.push_back({.kind = "spool-stale",
                        .subject = facts.spoolDirectory,
                        .message = "the forwarder's spool " + facts.spoolDirectory +
                                   " holds an envelope received " +
                                   std::to_string(absl::ToInt64Seconds(now - *facts.spoolOldest)) +
                                   " s ago, beyond the bound of " + std::to_string(bound) + " s",
                        .fields = {{std::string(field::kSpoolOldest),
                                    base::formatRfc3339(*facts.spoolOldest, absl::UTCTimeZone(),
                                                        base::Fraction::kNone)},
                                   {std::string(field::kSpoolBound), std::to_string(bound)}}});
  }
  return problems;
}

// A line that does not fit is skipped without failing the rest. "problem", 1700000000,
// "timer-broken" and "a.timer", joined by tabs, give the key ("timer-broken", "a.timer") with that
// time.
ProblemState readProblemState(std::string_view text) {
  ProblemState state;
  for (std::string_view line : base::split(text, '\n')) {
    if (!line.starts_with(kLinePrefix)) continue;
    line.remove_prefix(kLinePrefix.size());
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    const std::optional<std::int64_t> seconds = base::parseInteger(line.substr(0, first));
    const std::string_view kind = line.substr(first + 1, second - first - 1);
    // The subject is all that follows the second tab, so a further tab stays in it for keepable to
    // judge.
    const std::string_view subject = line.substr(second + 1);
    if (!seconds || !keepable(kind) || !keepable(subject)) continue;
    // If a key occurs twice, the later line wins.
    state[{std::string(kind), std::string(subject)}] = absl::FromUnixSeconds(*seconds);
  }
  return state;
}

// The map's order makes the lines sorted. Times are cut to whole seconds, so one read back may be
// up to a second earlier than the one recorded.
std::string problemStateText(const ProblemState& state) {
  std::string text;
  for (const auto& [key, since] : state) {
    text += std::string(kLinePrefix) + std::to_string(absl::ToUnixSeconds(since)) + "\t" +
            key.first + "\t" + key.second + "\n";
  }
  return text;
}

std::vector<ProblemNotice> problemNoticesDue(const MachineFacts& facts, const ProblemState& state,
                                             absl::Time now) {
  const std::vector<Problem> problems = machineProblems(facts, now);
  // Tells whether the facts behind a kind were available. A kind not named here falls under the
  // timers, so a new check with facts of its own needs a line here.
  const auto checked = [&](const std::string& kind) {
    if (kind == "cron-stopped") return facts.cron.has_value();
    if (kind == "spool-stale") return facts.spoolKnown;
    return facts.timersKnown;
  };
  std::vector<ProblemNotice> notices;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Problem& problem : problems) {
    // Such a subject could not be read back from the state file, so its problem would be told anew
    // on each pass.
    if (!keepable(problem.subject)) continue;
    const std::pair key{problem.kind, problem.subject};
    // The key is noted even when the problem was told before, since the loop below takes a key
    // missing from `seen` as resolved.
    if (!seen.insert(key).second) continue;
    if (!state.contains(key))
      notices.push_back({.resolved = false, .problem = problem, .since = now});
  }
  for (const auto& [key, since] : state) {
    // Absence proves nothing if the check was not made: with no answer about cron.service, a
    // "cron-stopped" in the state stays there untold.
    if (seen.contains(key) || !checked(key.first)) continue;
    ProblemNotice& resolved = notices.emplace_back();
    resolved.resolved = true;
    // The state keeps no message or fields, so kind and subject are all a resolved notice can
    // carry.
    resolved.problem.kind = key.first;
    resolved.problem.subject = key.second;
    resolved.since = since;
  }
  return notices;
}

// Meant for after the entry is written: recording it earlier would lose the notice if the write
// failed.
void recordProblemNotice(ProblemState& state, const ProblemNotice& notice) {
  const std::pair key{notice.problem.kind, notice.problem.subject};
  if (notice.resolved) {
    state.erase(key);
  } else {
    state[key] = notice.since;
  }
}

NoticeEntry problemEntry(const ProblemNotice& notice, const absl::TimeZone& zone) {
  NoticeEntry entry;
  entry.fields = {
      {std::string(field::kSyslogIdentifier), "quillpost-watch"},
      {std::string(field::kWatch), notice.resolved ? "resolved" : "problem"},
      {std::string(field::kProblem), notice.problem.kind},
      {std::string(field::kProblemSubject), notice.problem.subject},
      {std::string(field::kSince), base::formatRfc3339(notice.since, zone, base::Fraction::kNone)}};
  if (notice.resolved) {
    // In syslog's levels 5 is a notice and 3, used below, an error.
    entry.priority = 5;
    entry.message = "resolved: " + notice.problem.kind + " (" + notice.problem.subject +
                    "), seen since " + wallClock(notice.since, zone);
    // A resolved problem has no fields of its own, so the entry is complete here.
    return entry;
  }
  entry.priority = 3;
  entry.message = notice.problem.message;
  for (const auto& [name, value] : notice.problem.fields) entry.fields.emplace(name, value);
  return entry;
}

}  // namespace status
