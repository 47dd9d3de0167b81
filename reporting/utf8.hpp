// UTF-8 sanitising of everything the reporting client sends: Sentry takes only
// valid UTF-8, while mail bodies, header values and environment variables may
// hold any bytes.
#pragma once

#include <nlohmann/json.hpp>

namespace reporting {

// Sanitises every string and every object key inside `value`, in place, with
// base::sanitizeUtf8, so that dumping it can never meet invalid UTF-8.
void sanitizeUtf8(nlohmann::json& value);

}  // namespace reporting
