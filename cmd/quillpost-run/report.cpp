#include "cmd/quillpost-run/report.hpp"

#include <string.h>

#include <cerrno>
#include <cstdio>

#include "base/errors.hpp"
#include "base/field_names.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "cmd/quillpost-run/bounded_output.hpp"

namespace runner {
std::string monitorSlugFor(std::span<const std::string> command) {
  std::string_view name = command.empty() ? "" : std::string_view(command[0]);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string slug;
  for (char c : name) {
    c = base::asciiLower(c);
    if (base::isAsciiLower(c) || base::isAsciiDigit(c) || c == '_' || c == '-') {
      slug += c;
    } else if (!slug.ends_with('-')) {
      slug += '-';
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "job";
  slug.erase(0, first);
  slug.erase(slug.find_last_not_of('-') + 1);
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

std::string signalName(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) {
    return std::string("SIG") + abbreviation;
  }
  return "signal " + std::to_string(signal);
}

std::string summaryLine(std::span<const std::string> command, const JobOutcome& outcome) {
  const std::string line = base::shellCommandLine(command);
  switch (outcome.kind) {
    case JobOutcome::Kind::kExited:
      if (outcome.code == 0) return line + " succeeded";
      return line + " failed with exit status " + std::to_string(outcome.code);
    case JobOutcome::Kind::kSignaled:
      return line + " was killed by " + signalName(outcome.code);
    case JobOutcome::Kind::kNotStarted:
      return line + " could not be run: " + base::systemText(outcome.code);
  }
  return line;
}

std::string durationText(std::chrono::steady_clock::duration duration) {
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
  switch (run.outcome.kind) {
    case JobOutcome::Kind::kExited:
      fields.emplace(field::kExitStatus, std::to_string(run.outcome.code));
      break;
    case JobOutcome::Kind::kSignaled:
      fields.emplace(field::kSignal, signalName(run.outcome.code));
      break;
    case JobOutcome::Kind::kNotStarted:
      fields.emplace(field::kError, base::systemText(run.outcome.code));
      break;
  }
  if (run.droppedBytes > 0) fields.emplace(field::kOutputDropped, std::to_string(run.droppedBytes));
  return fields;
}

nlohmann::json failureEvent(const RunRecord& run, std::string_view keptOutput) {
  nlohmann::json tags = {{"monitor.slug", run.monitorSlug}};
  nlohmann::json extra = {
      {"command", base::shellCommandLine(run.command)},
      {"output", boundedCopy(keptOutput, kEventOutputLimit)},
      {"output_bytes", run.outputBytes},
      {"duration", durationText(run.outcome.duration)},
      {"started", base::formatRfc3339(run.startedAt, run.zone, base::Fraction::kNone)},
  };
  switch (run.outcome.kind) {
    case JobOutcome::Kind::kExited:
      tags["exit_status"] = std::to_string(run.outcome.code);
      extra["exit_status"] = run.outcome.code;
      break;
    case JobOutcome::Kind::kSignaled:
      tags["signal"] = signalName(run.outcome.code);
      extra["signal"] = signalName(run.outcome.code);
      break;
    case JobOutcome::Kind::kNotStarted:
      extra["error"] = base::systemText(run.outcome.code);
      break;
  }
  return {
      {"level", "error"},
      {"logger", "quillpost-run"},
      {"message", summaryLine(run.command, run.outcome)},
      {"tags", std::move(tags)},
      {"extra", std::move(extra)},
      {"contexts", {{"monitor", {{"slug", run.monitorSlug}}}}},
      {"fingerprint", {"quillpost-run", run.monitorSlug}},
  };
}

}  // namespace runner
