#include "reporting/event.hpp"

#include <set>
#include <utility>

#include "reporting/event_contexts.hpp"
#include "transport/identity.hpp"

namespace reporting {
namespace {

constexpr std::string_view kTagPrefix = "SENTRY_TAGS_";

// The names of what the client adds to every event on its own.
constexpr const char* kIntegrations[] = {"SourceContext", "DescriptiveContexts", "Modules",
                                         "EnvironmentTags"};

void setIfMissing(nlohmann::json& object, const char* key, nlohmann::json value) {
  if (!object.contains(key)) object[key] = std::move(value);
}

}  // namespace

std::map<std::string, std::string> tagsFromEnvironment(const base::Environment& environment) {
  std::map<std::string, std::string> tags;
  for (auto it = environment.lower_bound(kTagPrefix);
       it != environment.end() && it->first.starts_with(kTagPrefix); ++it) {
    if (it->first.size() == kTagPrefix.size()) continue;
    const std::string_view value(it->second);
    tags[it->first.substr(kTagPrefix.size())] = std::string(value.substr(0, value.find('=')));
  }
  return tags;
}

nlohmann::json sdkInfo() {
  nlohmann::json integrations = nlohmann::json::array();
  for (const char* name : kIntegrations) integrations.push_back(name);
  return {
      {"name", std::string(transport::kClientName)},
      {"version", std::string(transport::kClientVersion)},
      {"integrations", std::move(integrations)},
      {"packages", nlohmann::json::array({{{"name", "quillpost:reporting"},
                                           {"version", std::string(transport::kClientVersion)}}})}};
}

nlohmann::json messageEvent(std::string_view text) {
  return {{"level", "info"}, {"message", std::string(text)}};
}

nlohmann::json textFailureEvent(std::string_view text) {
  return {{"level", "fatal"}, {"message", std::string(text)}};
}

nlohmann::json exceptionList(const base::Failure& failure, nlohmann::json stacktrace) {
  // The chain as reported, the failure itself first.
  std::vector<const base::Failure*> chain;
  std::set<const base::Failure*> seenObjects;
  std::set<std::pair<std::string_view, std::string_view>> seenValues;
  const base::Failure* current = &failure;
  for (std::size_t depth = 0; current != nullptr && depth <= kMaxCauseDepth;
       ++depth, current = current->cause()) {
    const bool newObject = seenObjects.insert(current).second;
    const bool newValue = seenValues.emplace(current->type(), current->message()).second;
    if (newObject && newValue) chain.push_back(current);
  }

  nlohmann::json values = nlohmann::json::array();
  for (std::size_t i = chain.size(); i-- > 0;) {
    nlohmann::json entry = {{"type", chain[i]->type()}, {"value", chain[i]->message()}};
    if (chain.size() > 1) {
      if (i == 0) {
        entry["mechanism"] = {{"type", "generic"}, {"exception_id", 0}};
      } else {
        entry["mechanism"] = {
            {"type", "chained"}, {"exception_id", i}, {"parent_id", i - 1}, {"source", "unwrap"}};
      }
    }
    values.push_back(std::move(entry));
  }
  if (!stacktrace.is_null() && !values.empty()) values.back()["stacktrace"] = std::move(stacktrace);
  return values;
}

nlohmann::json failureEvent(const base::Failure& failure, nlohmann::json stacktrace) {
  return {{"level", "fatal"},
          {"exception", {{"values", exceptionList(failure, std::move(stacktrace))}}}};
}

nlohmann::json usageErrorEvent(nlohmann::json stacktrace) {
  nlohmann::json entry = {{"type", std::string(kUsageErrorType)},
                          {"value", "CaptureMessage called with empty message"}};
  if (!stacktrace.is_null()) entry["stacktrace"] = std::move(stacktrace);
  return {{"level", "info"},
          {"exception", {{"values", nlohmann::json::array({std::move(entry)})}}}};
}

void fillEvent(nlohmann::json& event, const EventSettings& settings, std::string eventId,
               std::string timestamp) {
  setIfMissing(event, "event_id", std::move(eventId));
  setIfMissing(event, "timestamp", std::move(timestamp));
  setIfMissing(event, "level", "info");
  setIfMissing(event, "platform", "native");
  if (settings.serverName) setIfMissing(event, "server_name", *settings.serverName);
  if (!settings.release.empty()) setIfMissing(event, "release", settings.release);
  if (settings.environment) setIfMissing(event, "environment", *settings.environment);
  setIfMissing(event, "sdk", sdkInfo());
  setIfMissing(event, "user", nlohmann::json::object());
}

void enrichEvent(nlohmann::json& event, const EventSettings& settings, nlohmann::json modules,
                 nlohmann::json runtime) {
  nlohmann::json& contexts = event["contexts"];
  setIfMissing(contexts, "device", deviceContext(settings.logicalProcessors));
  setIfMissing(contexts, "os", osContext());
  setIfMissing(contexts, "runtime", std::move(runtime));
  setIfMissing(event, "modules", std::move(modules));
  if (settings.tags.empty()) return;
  nlohmann::json& tags = event["tags"];
  for (const auto& [key, value] : settings.tags) setIfMissing(tags, key.c_str(), value);
}

}  // namespace reporting
