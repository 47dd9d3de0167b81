// The Sentry envelope that carries one event to the service (the format is
// described in envelope.cpp).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "delivery/dsn.hpp"

namespace delivery {

// The envelope bytes for `event` (a finished event payload), sent at `sentAt`
// to the service that `dsn` names. Fails when `event` is not a JSON object.
[[nodiscard]] base::Result<std::string> buildEnvelope(const nlohmann::json& event, const Dsn& dsn,
                                                      absl::Time sentAt);

}  // namespace delivery
