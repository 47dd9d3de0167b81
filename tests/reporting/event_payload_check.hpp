// Checks an event against the members and types that Sentry's event payload
// requires or defines, so that tests can tell a well-formed event at a glance.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace reporting_test {

// Every way `event` departs from the event payload, one text each ("level:
// not one of fatal, error, warning, info, debug"); empty when it conforms.
std::vector<std::string> eventPayloadProblems(const nlohmann::json& event);

// True when `text` is an RFC 3339 date and time with an offset or "Z".
bool isRfc3339(const std::string& text);

// True when `text` is `length` lower-case hexadecimal digits.
bool isLowerHex(const std::string& text, std::size_t length);

}  // namespace reporting_test
