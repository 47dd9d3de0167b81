// The Sentry envelope that carries one event to the service (the format is
// described in envelope.cpp).
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "diag/failure.hpp"
#include "reporting/dsn.hpp"

namespace reporting {

// The envelope bytes for `event` (a finished event payload), sent at `sentAt`
// to the service that `dsn` names. Fails when `event` is not a JSON object.
[[nodiscard]] diag::Result<std::string> buildEnvelope(const nlohmann::json& event, const Dsn& dsn,
                                                      std::chrono::system_clock::time_point sentAt);

// `time` in RFC 3339 form, in UTC with microseconds: "2026-03-01T14:05:09.123456Z".
std::string formatSentAt(std::chrono::system_clock::time_point time);

}  // namespace reporting
