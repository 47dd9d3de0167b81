/*
 * Turns finished job rows into an aligned table for a person or a single line of JSON for a
 * script. Both forms keep the order of the rows and take each state as it stands, without looking
 * at the clock. The table is made in passes: all cells as plain text, then the column widths, then
 * padding and colour, because a width is known only once the last row has been seen. Unknown times
 * show as "-" in the table and as null in the JSON.
 */
#include "cmd/quillpost-status/render.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/time_text.hpp"

namespace status {
namespace {

std::string minuteText(const std::optional<absl::Time>& time, const absl::TimeZone& zone) {
  if (!time) return "-";
  return absl::FormatTime("%Y-%m-%d %H:%M", *time, zone);
}

// Gives only the opening escape sequence; tableText adds the reset after the cell. With no default
// case, a compiler that checks enum switches can point out a state added later.
std::string colourOf(JobState state) {
  switch (state) {
    case JobState::kOk:
      return "\x1b[32m";
    case JobState::kFailing:
      return "\x1b[31m";
    case JobState::kOverdue:
    case JobState::kMissed:
      return "\x1b[33m";
    case JobState::kNeverSeen:
    case JobState::kInactive:
      return "\x1b[2m";
    case JobState::kBroken:
      return "\x1b[31m";
  }
  return "";
}

// The limit counts bytes, not characters: a name of 48 bytes stays whole, and one of 49 keeps at
// most 45 and gains "...".
std::string shownName(const std::string& name) {
  if (name.size() <= kNameWidth) return name;
  // Steps back while the first byte to be dropped continues a character. If a two-byte character
  // fills bytes 44 and 45, the cut moves from 45 to 44 and the whole character goes.
  std::size_t cut = kNameWidth - 3;
  // Not inside a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "...";
}

nlohmann::json timeJson(const std::optional<absl::Time>& time, const absl::TimeZone& zone) {
  if (!time) return nullptr;
  return base::formatRfc3339(*time, zone, base::Fraction::kNone);
}

}  // namespace

char resultMark(RunResult result) {
  switch (result) {
    case RunResult::kOk:
      return '+';
    case RunResult::kFailed:
      return 'x';
    case RunResult::kTimedOut:
      return 't';
    case RunResult::kSkipped:
      return 's';
    case RunResult::kWarning:
      return '!';
  }
  return '?';
}

std::string resultText(const Run& run) {
  std::string text(resultName(run.result));
  // Only a plain failure gets a detail; a run that timed out shows just its name even when a
  // signal ended it. A signal goes before an exit status if a run has both.
  if (run.result != RunResult::kFailed) return text;
  if (!run.signal.empty()) return text + " (" + run.signal + ")";
  if (run.exitStatus) return text + " (status " + std::to_string(*run.exitStatus) + ")";
  return text;
}

std::string shortDuration(absl::Duration duration) {
  // Whole tenths, cut and not rounded: 59.96 s gives 599 tenths and "59.9s", so the seconds form
  // can't show "60.0s". The limits below are in tenths too, 600 for a minute and 36000 for an
  // hour.
  const std::int64_t tenths = absl::ToInt64Milliseconds(duration) / 100;
  char text[48];
  if (tenths < 600) {
    std::snprintf(text, sizeof text, "%lld.%llds", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
  } else if (tenths < 36000) {
    const long long seconds = tenths / 10;
    std::snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
  } else {
    // Seconds are dropped from an hour on: 8045 s are 80450 tenths, 134 minutes, "2h14m".
    const long long minutes = tenths / 600;
    std::snprintf(text, sizeof text, "%lldh%02lldm", minutes / 60, minutes % 60);
  }
  return text;
}

std::string tableText(const std::vector<JobRow>& rows, const absl::TimeZone& zone, bool colour) {
  if (rows.empty()) return "No jobs seen.\n";
  constexpr std::size_t kColumns = 9;
  using Line = std::array<std::string, kColumns>;
  std::vector<Line> lines;
  lines.push_back(
      {"JOB", "KIND", "STATE", "LAST RUN", "RESULT", "TOOK", "LAST OK", "RECENT", "NEXT"});
  for (const JobRow& row : rows) {
    std::string marks;
    for (RunResult r : row.recent) marks += resultMark(r);
    const std::optional<absl::Time> lastAt =
        row.lastRun ? std::optional<absl::Time>(row.lastRun->at) : std::nullopt;
    lines.push_back(
        {shownName(row.name), std::string(kindName(row.kind)), std::string(stateName(row.state)),
         minuteText(lastAt, zone), row.lastRun ? resultText(*row.lastRun) : "-",
         row.lastRun && row.lastRun->duration ? shortDuration(*row.lastRun->duration) : "-",
         minuteText(row.lastSuccess, zone), marks.empty() ? "-" : marks,
         minuteText(row.nextExpected, zone)});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Line& line : lines) {
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string text;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string out;
    for (std::size_t i = 0; i < kColumns; ++i) {
      std::string cell = lines[n][i];
      // The width is the largest cell's, so resize can only lengthen, and the 2 added is the gap
      // between columns. The last column needs no padding.
      if (i + 1 < kColumns) cell.resize(widths[i] + 2, ' ');
      // Colour comes after padding because the escape bytes take no room on the screen; counted in
      // the width, they would shift the columns to the right. Column 2 is STATE, and the header
      // stays plain.
      if (colour && n > 0 && i == 2) cell = colourOf(rows[n - 1].state) + cell + "\x1b[0m";
      out += cell;
    }
    while (out.ends_with(' ')) out.pop_back();
    text += out + "\n";
  }
  return text;
}

std::string jsonText(const std::vector<JobRow>& rows, const absl::TimeZone& zone) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobRow& row : rows) {
    nlohmann::json lastRun = nullptr;
    if (row.lastRun) {
      const Run& run = *row.lastRun;
      lastRun = {{"at", base::formatRfc3339(run.at, zone, base::Fraction::kNone)},
                 {"result", resultName(run.result)}};
      // Details that aren't known are left out of last_run, unlike the job's own keys below, which
      // are present with null.
      if (run.exitStatus) lastRun["exit_status"] = *run.exitStatus;
      if (!run.signal.empty()) lastRun["signal"] = run.signal;
      if (run.duration) lastRun["duration_seconds"] = absl::ToDoubleSeconds(*run.duration);
    }
    nlohmann::json recent = nlohmann::json::array();
    for (RunResult r : row.recent) recent.push_back(resultName(r));
    jobs.push_back(
        {{"name", row.name},
         {"kind", kindName(row.kind)},
         {"state", stateName(row.state)},
         {"runs", row.runs},
         {"last_run", std::move(lastRun)},
         {"last_success", timeJson(row.lastSuccess, zone)},
         {"recent", std::move(recent)},
         {"schedule",
          row.schedule.empty() ? nlohmann::json(nullptr) : nlohmann::json(row.schedule)},
         {"next_expected", timeJson(row.nextExpected, zone)},
         {"overdue_at", timeJson(row.overdueAt, zone)},
         {"missed_at", timeJson(row.missedAt, zone)},
         {"timer", row.timer.empty() ? nlohmann::json(nullptr) : nlohmann::json(row.timer)}});
  }
  const nlohmann::json document = {{"summary", summaryLine(rows)}, {"jobs", std::move(jobs)}};
  // Job names may hold bytes that are not UTF-8, and the library's default handler throws on them;
  // replacing them keeps one such name from costing the whole document. The indent of -1 gives a
  // single line.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace status
