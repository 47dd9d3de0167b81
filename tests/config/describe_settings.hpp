// The settings tree and the decoded settings as one line each, for the
// configuration's tests.
#pragma once

#include <string>

#include "config/configuration.hpp"
#include "config/tree.hpp"

namespace config {

// The tree with its keys sorted, {a={b=string:x} n=integer:1}: strings,
// integers and flags with their values, other kinds by name alone. Nesting in
// tests is shallow, so recursion is fine here.
inline std::string describeTree(const SettingsTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : table.entries) {
    if (!first) out += ' ';
    first = false;
    out += key + "=";
    if (value.table) {
      out += describeTree(*value.table);
      continue;
    }
    out += std::string(kindName(value.kind));
    switch (value.kind) {
      case SettingValue::Kind::kString:
        out += ":" + value.text;
        break;
      case SettingValue::Kind::kInteger:
        out += ":" + std::to_string(value.integer);
        break;
      case SettingValue::Kind::kBoolean:
        out += value.boolean ? ":true" : ":false";
        break;
      default:
        break;
    }
  }
  return out + "}";
}

// The decoded settings: "journal=true sentry=false dsn=...".
inline std::string describeConfiguration(const Configuration& c) {
  return std::string("journal=") + (c.destinations.journalEnabled ? "true" : "false") +
         " sentry=" + (c.destinations.sentryEnabled ? "true" : "false") + " dsn=" + c.sentry.dsn;
}

}  // namespace config
