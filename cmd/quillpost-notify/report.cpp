/*
 * Turns facts already gathered about a unit into the words and fields of its report; it starts no
 * program and reads no clock. Lines of `systemctl show` become a map through addPropertyLine,
 * completedOutcome uses that map to fill the gaps in the outcome taken from the environment, and
 * the completed outcome then feeds both the subject and the journal fields. An empty string means
 * "not known" throughout, and such a part is left out or worded as unknown. LogTail alone keeps
 * state between calls: it is fed line by line while a command runs and read with text()
 * afterwards.
 */
#include "cmd/quillpost-notify/report.hpp"

#include <signal.h>

#include <climits>
#include <cstdint>

#include "base/field_names.hpp"
#include "base/signal_names.hpp"
#include "base/text.hpp"

namespace notify {
namespace {

// `text` with each control character (line feeds included) as a space.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, the bytes of a UTF-8 letter are negative where char is signed, compare
    // below 0x20 and would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// A property that is absent and one that is present but empty ("InvocationID=") look the same to
// callers.
std::string property(const UnitProperties& properties, std::string_view name) {
  const auto found = properties.find(name);
  return found == properties.end() ? std::string() : found->second;
}

}  // namespace

// main appends the name to the state directory as a file name: with "/" outside the accepted set
// and a leading dot refused, it stays a single entry there. "backup.service" passes; "backup" and
// "backup." lack a suffix and fail.
bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    if (!base::isAsciiAlnum(c) && std::string_view(":-_.\\@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot + 1 < name.size();
}

// logSection searches by ID only when this holds, and otherwise falls back to the unit's own
// lines.
bool isInvocationId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!base::isAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string outcomeText(const UnitOutcome& outcome) {
  std::string text = outcome.result.empty() ? "result unknown" : oneLine(outcome.result);
  if (outcome.exitStatus.empty()) return text;
  const std::string status = oneLine(outcome.exitStatus);
  if (outcome.exitCode == "exited") return text + ", status " + status;
  if (outcome.exitCode == "killed") return text + ", signal " + status;
  if (outcome.exitCode == "dumped") return text + ", signal " + status + " (core dumped)";
  return text + ", status " + status;
}

std::string failureSubject(std::string_view host, std::string_view unit, const UnitOutcome& outcome,
                           int folded) {
  std::string subject =
      "[" + oneLine(host) + "] " + oneLine(unit) + " failed: " + outcomeText(outcome);
  if (folded == 1) subject += " (1 more failure since the last report)";
  if (folded > 1)
    subject += " (" + std::to_string(folded) + " more failures since the last report)";
  return subject;
}

std::string recoverySubject(std::string_view host, std::string_view unit) {
  return "[" + oneLine(host) + "] " + oneLine(unit) + " recovered";
}

std::string foldedNote(std::string_view unit, int folded, const std::optional<absl::Time>& previous,
                       const absl::TimeZone& zone) {
  // main adds the note and the blank line after it only when this is not empty.
  if (folded <= 0) return "";
  std::string note = std::to_string(folded) + (folded == 1 ? " more failure" : " more failures") +
                     " of " + oneLine(unit);
  if (previous)
    note += " since the report of " + absl::FormatTime("%Y-%m-%d %H:%M:%S %Z", *previous, zone);
  note += folded == 1 ? " was folded into this one." : " were folded into this one.";
  return note;
}

LogTail::LogTail(std::size_t maxLines, std::size_t maxBytes)
    : maxLines_(maxLines), maxBytes_(maxBytes) {}

void LogTail::add(std::string_view line) {
  // With a byte bound of 0, lines cut to nothing would still be kept as blank ones; counting them
  // as dropped also makes empty() false.
  if (maxLines_ == 0 || maxBytes_ == 0) {
    ++dropped_;
    return;
  }
  // Cutting first ensures that the newest line fits by itself, so the loop below stops at the
  // latest when only that line is left. With a bound of 10 bytes, adding "cccc" to "aaaa" and
  // "bbbb" makes 12, so "aaaa" goes and 8 remain.
  lines_.emplace_back(line.substr(0, maxBytes_));
  bytes_ += lines_.back().size();
  while (lines_.size() > maxLines_ || bytes_ > maxBytes_) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
  }
}

// The line feeds and the opening note are not counted in bytes_, so the text can be somewhat
// longer than the byte bound.
std::string LogTail::text() const {
  std::string text;
  if (dropped_ > 0) {
    text += "[" + std::to_string(dropped_) +
            (dropped_ == 1 ? " earlier line of this run left out]\n"
                           : " earlier lines of this run left out]\n");
  }
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

void addPropertyLine(UnitProperties& properties, std::string_view line) {
  // The first "=" splits the line, so a value may hold more of them: "A=b=c" gives "A" and "b=c".
  // A repeated name keeps its last value.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  properties.insert_or_assign(std::string(line.substr(0, equals)),
                              std::string(line.substr(equals + 1)));
}

UnitOutcome completedOutcome(UnitOutcome outcome, const UnitProperties& properties) {
  if (outcome.result.empty()) outcome.result = property(properties, "Result");
  if (outcome.invocationId.empty()) outcome.invocationId = property(properties, "InvocationID");
  // Both must be missing before either is filled, so a code from the environment is never paired
  // with a status from systemctl.
  if (outcome.exitCode.empty() && outcome.exitStatus.empty()) {
    // ExecMainCode is the child's si_code: CLD_EXITED, CLD_KILLED or CLD_DUMPED;
    // 0 when no main process has ended.
    const std::optional<std::int64_t> code =
        base::parseInteger(property(properties, "ExecMainCode"), INT_MIN, INT_MAX);
    const std::optional<std::int64_t> status =
        base::parseInteger(property(properties, "ExecMainStatus"), INT_MIN, INT_MAX);
    if (code && status) {
      // On Linux, ExecMainCode=1 with ExecMainStatus=3 gives "exited" and "3"; 2 with 15 gives
      // "killed" and "TERM". Any other code, 0 included, leaves both empty, and outcomeText then
      // shows the result alone.
      if (*code == CLD_EXITED) {
        outcome.exitCode = "exited";
        outcome.exitStatus = std::to_string(*status);
      } else if (*code == CLD_KILLED || *code == CLD_DUMPED) {
        outcome.exitCode = *code == CLD_KILLED ? "killed" : "dumped";
        outcome.exitStatus = base::signalShortName(static_cast<int>(*status));
      }
    }
  }
  return outcome;
}

std::string restartsAndTimes(const UnitProperties& properties) {
  static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
      {"NRestarts", "Automatic restarts"},
      {"ExecMainStartTimestamp", "Main process started"},
      {"ExecMainExitTimestamp", "Main process exited"},
      {"StateChangeTimestamp", "State changed"},
  };
  std::string text;
  for (const auto& [name, label] : kShown) {
    const std::string value = property(properties, name);
    // A count of "0" is not empty, so "Automatic restarts: 0" is shown.
    if (!value.empty()) text += std::string(label) + ": " + oneLine(value) + "\n";
  }
  return text;
}

int reportPriority(bool recovery) { return recovery ? 5 : 3; }

std::map<std::string, std::string> reportFields(std::string_view unit, const UnitOutcome& outcome,
                                                bool recovery, int folded) {
  namespace field = base::field;
  std::map<std::string, std::string> fields{
      {std::string(field::kUnit), std::string(unit)},
      {std::string(field::kReport), recovery ? "recovery" : "failure"},
      {std::string(field::kSyslogIdentifier), "quillpost-notify"}};
  auto addKnown = [&](std::string_view name, const std::string& value) {
    // An empty value adds no field at all, so a query for the field's presence finds only reports
    // where it was known.
    if (!value.empty()) fields.emplace(name, value);
  };
  addKnown(field::kUnitResult, outcome.result);
  addKnown(field::kExitCode, outcome.exitCode);
  addKnown(field::kUnitExitStatus, outcome.exitStatus);
  addKnown(field::kInvocationId, outcome.invocationId);
  // The run's ID as quillpost-run writes it, in lower case, so that one
  // query finds the runner's entry and this report of the same run.
  addKnown(field::kRunId, base::asciiLowerCased(outcome.invocationId));
  // Written for a failure even when nothing was folded, as "0". main adds its own fields with
  // merge and emplace, which keep existing keys, so the values set here win.
  if (!recovery) fields.emplace(field::kFoldedFailures, std::to_string(folded));
  return fields;
}

}  // namespace notify
