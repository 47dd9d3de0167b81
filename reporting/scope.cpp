#include "reporting/scope.hpp"

#include <mutex>
#include <utility>

#include "reporting/event_ids.hpp"

namespace reporting {

Scope::Scope(std::string traceId, std::string spanId)
    : traceId_(std::move(traceId)), spanId_(std::move(spanId)) {}

Scope Scope::withFreshTraceIdentity() { return Scope(newTraceId(), newSpanId()); }

void Scope::addBreadcrumb(nlohmann::json crumb) {
  std::unique_lock lock(mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

void Scope::applyTo(nlohmann::json& event) const {
  {
    std::shared_lock lock(mutex_);
    if (!breadcrumbs_.empty()) {
      nlohmann::json values = nlohmann::json::array();
      for (const nlohmann::json& crumb : breadcrumbs_) values.push_back(crumb);
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
  }
  nlohmann::json& trace = event["contexts"]["trace"];
  trace["type"] = "trace";
  trace["trace_id"] = traceId_;
  trace["span_id"] = spanId_;
}

}  // namespace reporting
