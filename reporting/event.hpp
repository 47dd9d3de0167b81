// Events of the reporting client in Sentry's event payload: the three kinds
// the program sends (message, failure, usage error), the exception list of a
// failure chain, and the fields every event gets (identity, time, release,
// client identification, contexts, modules, tags).
//
// A capture builds a bare event, then fills, scopes and enriches it:
//
//   nlohmann::json event = messageEvent(text);
//   fillEvent(event, settings, newEventId(),
//             base::formatRfc3339(now, zone, base::Fraction::kShortest));
//   scope.applyTo(event);
//   enrichEvent(event, settings, builtInModules(settings.release), runtimeContext(status));
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/host.hpp"

namespace reporting {

// Causes below the failure itself that an exception list still reports.
inline constexpr std::size_t kMaxCauseDepth = 100;

// The type name of the usage-error event's one exception entry.
inline constexpr std::string_view kUsageErrorType = "reporting::UsageError";

// What every event carries, fixed when the client starts.
struct EventSettings {
  std::string release;                     // empty: no "release"
  std::optional<std::string> environment;  // none: no "environment"
  std::optional<std::string> serverName;   // none: no "server_name"
  std::map<std::string, std::string> tags;
  unsigned logicalProcessors = 0;
};

// The tags from `environment`: one per variable named SENTRY_TAGS_<key>,
// letter case kept, whose value is the variable's value up to its first "=".
// A variable with nothing after the prefix gives no tag.
std::map<std::string, std::string> tagsFromEnvironment(const base::Environment& environment);

// The client's identification: name, version, integrations and packages.
nlohmann::json sdkInfo();

// A message event: level "info", `text` as message.
nlohmann::json messageEvent(std::string_view text);

// A failure event made from a text or another value's printed form: level
// "fatal", `text` as message.
nlohmann::json textFailureEvent(std::string_view text);

// The exception list of `failure`: one entry per value of its cause chain,
// innermost cause first, the failure itself last. Each has type, value and,
// when there is more than one entry, a mechanism ("generic" with
// exception_id 0 for the failure; "chained" with exception_id, parent_id and
// source "unwrap" for its causes). A value met again (the same object, or the
// same type name and text) is left out, as is every value more than
// kMaxCauseDepth levels below the failure. `stacktrace`, unless null, goes on
// the last entry.
nlohmann::json exceptionList(const base::Failure& failure, nlohmann::json stacktrace);

// A failure event made from a failure value: level "fatal", the exception
// list, no message.
nlohmann::json failureEvent(const base::Failure& failure, nlohmann::json stacktrace);

// The usage-error event that replaces a message event without text: level
// "info", one exception entry of type kUsageErrorType whose value is
// "CaptureMessage called with empty message", no mechanism, `stacktrace`
// (unless null) on it.
nlohmann::json usageErrorEvent(nlohmann::json stacktrace);

// Gives `event` what it lacks of: event_id, timestamp, level ("info"),
// platform ("native"), server_name, release (unless empty), environment, sdk, and user (an
// empty object).
void fillEvent(nlohmann::json& event, const EventSettings& settings, std::string eventId,
               std::string timestamp);

// Adds the descriptive contexts "device", "os" and `runtime` where `event`
// lacks them, `modules`, and each of the settings' tags whose key it lacks.
void enrichEvent(nlohmann::json& event, const EventSettings& settings, nlohmann::json modules,
                 nlohmann::json runtime);

}  // namespace reporting
