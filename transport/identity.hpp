// How quillpost's Sentry client names itself to the service: in every event's
// "sdk", the envelope header, the X-Sentry-Auth header and the User-Agent.
#pragma once

#include <string_view>

namespace transport {

inline constexpr std::string_view kClientName = "sentry.native.quillpost";
inline constexpr std::string_view kClientVersion = "1.0.0";

}  // namespace transport
