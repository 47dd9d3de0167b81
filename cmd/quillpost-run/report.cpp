/*
 * Turns the outcome of one job run into text and records: a summary line, a monitor slug, journal
 * fields and messages, and a JSON failure event. The functions keep no shared state; each builds
 * its result from its arguments. The one summary builder, summaryOf, serves both the journal and
 * the event, the first with the whole command line and the second with a shortened one. Durations
 * come either in words, for sentences, or as seconds with three decimals, for fields. A run
 * skipped because of the lock has its own line and fields, built from what is known of the lock's
 * holder.
 */
#include "cmd/quillpost-run/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/errors.hpp"
#include "base/field_names.hpp"
#include "base/quote.hpp"
#include "base/signal_names.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "cmd/quillpost-run/bounded_output.hpp"

namespace runner {
namespace {

// The characters a slug keeps as they are, once in lower case.
bool isKeptInSlug(char c) { return base::isAsciiLower(c) || base::isAsciiDigit(c) || c == '_'; }

// How a run ended, after `commandLine` (see summaryLine).
std::string summaryOf(const std::string& commandLine, const JobOutcome& outcome,
                      std::chrono::milliseconds killAfter) {
  // Tested before the kind, because a job that timed out has a kind as well: looking at that first
  // would report a plain exit or signal and hide the limit that ended the run.
  if (outcome.timedOutAfter) {
    std::string line = commandLine + " timed out after " + durationWords(*outcome.timedOutAfter);
    if (outcome.killedAfterGrace) {
      line += ", killed by SIGKILL after a grace of " + durationWords(killAfter);
    }
    return line;
  }
  switch (outcome.kind) {
    case JobOutcome::Kind::kExited:
      if (outcome.code == 0) return commandLine + " succeeded";
      return commandLine + " failed with exit status " + std::to_string(outcome.code);
    case JobOutcome::Kind::kSignaled:
      return commandLine + " was killed by " + base::signalFullName(outcome.code);
    case JobOutcome::Kind::kNotStarted:
      return commandLine + " could not be run: " + base::systemText(outcome.code);
  }
  return commandLine;
}

}  // namespace

std::string monitorSlugFor(std::span<const std::string> command) {
  std::string_view name = command.empty() ? "" : std::string_view(command[0]);
  while (name.ends_with('/')) name.remove_suffix(1);
  // The trailing slashes had to go first: "/opt/sync/" would otherwise leave an empty last element
  // here instead of "sync". A word of slashes alone is empty by now and ends as "job", as does an
  // empty command.
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string slug;
  while (!name.empty()) {
    if (const char c = base::asciiLower(name.front()); isKeptInSlug(c)) {
      slug += c;
      name.remove_prefix(1);
      continue;
    }
    // A run of dashes and other characters: one "-" when it holds another
    // character, so that "a.-b", "a-.b" and "a.b" agree; its dashes as they
    // are when it holds none ("a--b").
    std::size_t end = 0;
    bool other = false;
    // The first character is already known not to be kept, so end comes out at least 1 and the
    // outer loop moves on each time. The bytes of a non-ASCII letter count as other characters, so
    // "é." in a name gives a single "-".
    for (; end < name.size() && !isKeptInSlug(base::asciiLower(name[end])); ++end) {
      other = other || name[end] != '-';
    }
    slug += other ? std::string("-") : std::string(name.substr(0, end));
    name.remove_prefix(end);
  }
  const std::size_t first = slug.find_first_not_of('-');
  // Besides naming the job, this return ensures that the trims below find a character that is not
  // a dash, so they cannot empty the slug.
  if (first == std::string::npos) return "job";
  slug.erase(0, first);
  slug.erase(slug.find_last_not_of('-') + 1);
  // The cut can land just after a dash, hence the second trim: 49 letters followed by "-x" are 51
  // characters, cut to 50 they end in "-", and 49 remain.
  if (slug.size() > kMaxSlugLength) {
    slug.resize(kMaxSlugLength);
    slug.erase(slug.find_last_not_of('-') + 1);
  }
  return slug;
}

bool wantsEntry(EntryWhen when, const JobOutcome& outcome, std::uint64_t outputBytes) {
  switch (when) {
    case EntryWhen::kAlways:
      return true;
    case EntryWhen::kNever:
      return false;
    case EntryWhen::kFailure:
      return failed(outcome);
    case EntryWhen::kOutputOrFailure:
      return failed(outcome) || outputBytes > 0;
  }
  return true;
}

std::string summaryLine(std::span<const std::string> command, const JobOutcome& outcome,
                        std::chrono::milliseconds killAfter) {
  return summaryOf(base::shellCommandLine(command), outcome, killAfter);
}

std::string entryMessage(std::string keptOutput, const std::string& summary,
                         const JobOutcome& outcome) {
  // The summary alone already tells of a timeout, so no bracketed line is added in this case.
  if (keptOutput.empty()) return summary + "\n";
  if (outcome.timedOutAfter) {
    // Output that stops in the middle of a line would otherwise run into the bracketed summary.
    if (!keptOutput.ends_with('\n')) keptOutput += '\n';
    keptOutput += "[quillpost-run: " + summary + "]\n";
  }
  return keptOutput;
}

std::string durationWords(std::chrono::milliseconds duration) {
  const long long millis = duration.count();
  const auto counted = [](long long n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
  };
  // The largest unit that divides the limit evenly wins: 5,400,000 ms is no whole number of hours
  // and gives "90 minutes", 90,000 ms gives "90 seconds". Zero is divisible by every unit, so the
  // tests above zero keep it for the last one, as "0 seconds".
  if (millis > 0 && millis % 3'600'000 == 0) return counted(millis / 3'600'000, "hour");
  if (millis > 0 && millis % 60'000 == 0) return counted(millis / 60'000, "minute");
  if (millis % 1000 == 0) return counted(millis / 1000, "second");
  // Whole seconds have returned above, so a decimal other than zero is left and the stripping
  // stops before the point: 1500 ms goes from "1.500" to "1.5".
  std::string text = durationText(duration);
  while (text.ends_with('0')) text.pop_back();
  return text + " seconds";
}

std::string runIdFor(std::optional<std::string_view> invocationId, std::string fresh) {
  // The length test also rules out an empty ID, for which all_of would be true.
  if (invocationId && invocationId->size() == 32 &&
      std::ranges::all_of(*invocationId, base::isHexDigit)) {
    return base::asciiLowerCased(*invocationId);
  }
  return fresh;
}

std::string boundedCommandLine(std::span<const std::string> command, std::size_t limit) {
  std::string line = base::shellCommandLine(command);
  if (line.size() <= limit) return line;
  // line[cut] is the first byte to be dropped; when it is a UTF-8 continuation byte, the character
  // began before the cut. With a limit of 4, "abcé" (5 bytes) steps back to 3 and drops both bytes
  // of "é". The note is added after the cut, so the result can be longer than the limit.
  std::size_t cut = limit;
  // Not inside a UTF-8 character: back to the start of the one that does not fit.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = line.size() - cut;
  line.resize(cut);
  line += " [quillpost-run: " + std::to_string(dropped) + " bytes of the command line dropped]";
  return line;
}

std::string durationText(std::chrono::steady_clock::duration duration) {
  // The cast truncates, so 1.0049 seconds shows as "1.004".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(millis / 1000),
                static_cast<long long>(millis % 1000));
  return text;
}

int entryPriority(const JobOutcome& outcome) { return failed(outcome) ? 3 : 6; }

std::map<std::string, std::string> entryFields(const RunRecord& run) {
  namespace field = base::field;
  std::map<std::string, std::string> fields;
  fields.emplace(field::kSubject, base::shellCommandLine(run.command));
  fields.emplace(field::kSyslogIdentifier, "quillpost-run");
  fields.emplace(field::kVersion, run.version);
  fields.emplace(field::kMonitor, run.monitorSlug);
  fields.emplace(field::kDuration, durationText(run.outcome.duration));
  fields.emplace(field::kStarted,
                 base::formatRfc3339(run.startedAt, run.zone, base::Fraction::kNone));
  fields.emplace(field::kOutputBytes, std::to_string(run.outputBytes));
  // How the job ended and whether it timed out are separate facts: a job that timed out carries
  // its exit status or signal as well as the limit added below.
  switch (run.outcome.kind) {
    case JobOutcome::Kind::kExited:
      fields.emplace(field::kExitStatus, std::to_string(run.outcome.code));
      break;
    case JobOutcome::Kind::kSignaled:
      fields.emplace(field::kSignal, base::signalFullName(run.outcome.code));
      break;
    case JobOutcome::Kind::kNotStarted:
      fields.emplace(field::kError, base::systemText(run.outcome.code));
      break;
  }
  if (run.droppedBytes > 0) fields.emplace(field::kOutputDropped, std::to_string(run.droppedBytes));
  if (run.outcome.timedOutAfter) {
    fields.emplace(field::kTimedOut, durationText(*run.outcome.timedOutAfter));
  }
  if (!run.runId.empty()) fields.emplace(field::kRunId, run.runId);
  return fields;
}

std::string skippedLine(std::span<const std::string> command, std::string_view slug,
                        const LockHolder& holder, std::optional<std::chrono::milliseconds> waited) {
  std::string line = base::shellCommandLine(command) + " skipped";
  if (waited) line += " after waiting " + durationWords(*waited) + " for the lock";
  line += ": ";
  // A run ID or a PID is enough to name the holder; a start time alone is not. With only PID 412
  // known, the line reads "run (unknown) (PID 412) of monitor ...".
  if (holder.runId.empty() && holder.pid.empty()) {
    return line + "another run of monitor " + std::string(slug) + " holds its lock";
  }
  line += "run " + (holder.runId.empty() ? std::string("(unknown)") : holder.runId);
  if (!holder.pid.empty()) line += " (PID " + holder.pid + ")";
  line += " of monitor " + std::string(slug) + " has held its lock";
  if (!holder.since.empty()) line += " since " + holder.since;
  return line;
}

std::map<std::string, std::string> skippedFields(std::span<const std::string> command,
                                                 std::string_view slug, std::string_view runId,
                                                 const LockHolder& holder) {
  namespace field = base::field;
  std::map<std::string, std::string> fields;
  fields.emplace(field::kSubject, base::shellCommandLine(command));
  fields.emplace(field::kSyslogIdentifier, "quillpost-run");
  fields.emplace(field::kMonitor, slug);
  fields.emplace(field::kRunId, runId);
  fields.emplace(field::kSkipped, "locked");
  // Leaves out a field whose value is unknown, so that a reader of the journal never meets an
  // empty one.
  const auto addKnown = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) fields.emplace(name, value);
  };
  addKnown(field::kLockHolderRunId, holder.runId);
  addKnown(field::kLockHolderPid, holder.pid);
  addKnown(field::kLockHolderSince, holder.since);
  return fields;
}

nlohmann::json failureEvent(const RunRecord& run, std::string_view keptOutput) {
  // Shortened once and used for both extra and the message. The message therefore goes through
  // summaryOf, since summaryLine would quote the whole command line again.
  const std::string commandLine = boundedCommandLine(run.command, kEventCommandLimit);
  nlohmann::json tags = {{"monitor.slug", run.monitorSlug}};
  if (!run.runId.empty()) tags["run_id"] = run.runId;
  nlohmann::json extra = {
      {"command", commandLine},
      {"output", boundedCopy(keptOutput, kEventOutputLimit)},
      {"output_bytes", run.outputBytes},
      {"duration", durationText(run.outcome.duration)},
      {"started", base::formatRfc3339(run.startedAt, run.zone, base::Fraction::kNone)},
  };
  // The tags take the exit status as text, extra keeps it as a number. A job that could not be
  // started gets no tag for it, its reason standing in extra and in the message.
  switch (run.outcome.kind) {
    case JobOutcome::Kind::kExited:
      tags["exit_status"] = std::to_string(run.outcome.code);
      extra["exit_status"] = run.outcome.code;
      break;
    case JobOutcome::Kind::kSignaled:
      tags["signal"] = base::signalFullName(run.outcome.code);
      extra["signal"] = base::signalFullName(run.outcome.code);
      break;
    case JobOutcome::Kind::kNotStarted:
      extra["error"] = base::systemText(run.outcome.code);
      break;
  }
  if (run.outcome.timedOutAfter) {
    tags["timed_out"] = "true";
    extra["timed_out_after"] = durationText(*run.outcome.timedOutAfter);
  }
  // The braces decide the JSON type: a list made up only of pairs that start with a string becomes
  // an object, any other an array. So {{"slug", ...}} is an object, while the fingerprint's two
  // plain strings form an array; dropping a pair of braces would change the shape without a
  // compile error.
  return {
      {"level", "error"},
      {"logger", "quillpost-run"},
      {"message", summaryOf(commandLine, run.outcome, run.killAfter)},
      {"tags", std::move(tags)},
      {"extra", std::move(extra)},
      {"contexts", {{"monitor", {{"slug", run.monitorSlug}}}}},
      {"fingerprint", {"quillpost-run", run.monitorSlug}},
  };
}

}  // namespace runner
