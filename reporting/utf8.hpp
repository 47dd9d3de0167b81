// UTF-8 sanitising for everything the reporting client sends: Sentry takes only
// valid UTF-8, while mail bodies, header values and environment variables may
// hold any bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace reporting {

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Returns `text` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, one replacement per byte. Valid input comes back
// unchanged. Cannot fail.
std::string sanitizeUtf8(std::string_view text);

// Sanitises every string and every object key inside `value`, in place, so
// that dumping it can never meet invalid UTF-8.
void sanitizeUtf8(nlohmann::json& value);

}  // namespace reporting
