/*
 * Converts a resolved settings tree into a Configuration, one known field at a time.
 * decodeConfiguration looks up each record's table with recordTable, then hands its fields to
 * decodeFlag or decodeText, which find the value through fieldEntry and convert it according to
 * its kind. They share one list of problems: a bad value adds a line and decoding goes on, so a
 * single failure reports them together. A partly filled Configuration is never returned.
 */
#include "config/decode.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace config {
namespace {

// Field keys are ASCII, so case-blind matching needs only ASCII case and the
// two characters whose case partners are ASCII letters: the long s (U+017F,
// "ſ") is a lower-case s, and the Kelvin sign (U+212A) an upper-case k.
bool matchesFieldName(std::string_view key, std::string_view field) {
  // Byte position in `key`. It can run ahead of the field's position, since a long s takes two
  // bytes and a Kelvin sign three.
  std::size_t k = 0;
  for (char want : field) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      // Only the key's letter is lowered, so `field` must be given in lower case.
      if (base::asciiLower(static_cast<char>(c)) != want) return false;
      ++k;
    } else if (key.substr(k, 2) == "\xC5\xBF" && want == 's') {
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA" && want == 'k') {
      k += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer key: "dsn2" does not match "dsn".
  return k == key.size();
}

const SettingValue* fieldEntry(const SettingsTable& table, std::string_view field) {
  // The exact key is tried first, so "dsn" beats "DSN" wherever each stands in the table. Among
  // inexact matches the first entry wins. The pointer refers into `table` and is valid only as
  // long as that entry is.
  if (const SettingValue* exact = table.find(field)) return exact;
  for (const auto& [key, value] : table.entries) {
    if (matchesFieldName(key, field)) return &value;
  }
  return nullptr;
}

void addProblem(std::vector<std::string>& problems, std::string_view name, std::string_view text) {
  std::string line = "'";
  line += name;
  line += "' ";
  line += text;
  problems.push_back(std::move(line));
}

// Only these spellings count: "tRUE", "yes" and "on" give nothing, and so does the empty string,
// which decodeFlag handles itself.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string unconvertible(std::string_view target, SettingValue::Kind found) {
  std::string text = "expected type '";
  text += target;
  text += "', got unconvertible type '";
  text += kindName(found);
  text += "'";
  return text;
}

// An absent key leaves `field` untouched, and so does a value that ends as a problem.
void decodeFlag(const SettingsTable& table, std::string_view tableKey, std::string_view key,
                bool& field, std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(table, key);
  if (value == nullptr) return;
  const std::string name = std::string(tableKey) + "." + std::string(key);
  switch (value->kind) {
    case SettingValue::Kind::kBoolean:
      field = value->boolean;
      return;
    case SettingValue::Kind::kInteger:
      // Any number other than zero is true, negative ones included.
      field = value->integer != 0;
      return;
    case SettingValue::Kind::kFloat:
      field = value->number != 0;
      return;
    case SettingValue::Kind::kString:
      if (std::optional<bool> parsed = parseBool(value->text)) {
        field = *parsed;
      } else if (value->text.empty()) {
        // An empty string counts as an unset flag, not as a syntax error.
        field = false;
      } else {
        // The value is echoed here, so it passes through maskUrlPassword before it is quoted.
        addProblem(problems, name,
                   "cannot parse value as 'bool': parseBool: parsing " +
                       base::quoted(base::maskUrlPassword(value->text)) + ": invalid syntax");
      }
      return;
    default:
      addProblem(problems, name, unconvertible("bool", value->kind));
      return;
  }
}

void decodeText(const SettingsTable& table, std::string_view tableKey, std::string_view key,
                std::string& field, std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(table, key);
  if (value == nullptr) return;
  switch (value->kind) {
    case SettingValue::Kind::kString:
      field = value->text;
      return;
    case SettingValue::Kind::kBoolean:
      // Flags become digits, not words: true gives "1".
      field = value->boolean ? "1" : "0";
      return;
    case SettingValue::Kind::kInteger:
      field = std::to_string(value->integer);
      return;
    case SettingValue::Kind::kFloat:
      field = floatText(value->number);
      return;
    default:
      // Only the kind is named: the value may be a secret.
      addProblem(problems, std::string(tableKey) + "." + std::string(key),
                 unconvertible("string", value->kind));
      return;
  }
}

// The table under `key` for a record field, or nullptr when the key is absent,
// when it holds a date or time (which leaves the record's fields as they are),
// or when it holds something else that is then a problem.
const SettingsTable* recordTable(const SettingsTable& root, std::string_view key,
                                 std::vector<std::string>& problems) {
  const SettingValue* value = fieldEntry(root, key);
  if (value == nullptr) return nullptr;
  switch (value->kind) {
    case SettingValue::Kind::kTable:
      // Borrowed from the settings tree, which must outlive its use.
      return value->table.get();
    case SettingValue::Kind::kDate:
    case SettingValue::Kind::kTime:
    case SettingValue::Kind::kDateTime:
      return nullptr;
    default:
      addProblem(problems, key,
                 "expected a map or struct, got " + base::quoted(kindName(value->kind)));
      return nullptr;
  }
}

}  // namespace

base::Result<Configuration> decodeConfiguration(const SettingsTable& settings) {
  Configuration decoded;
  std::vector<std::string> problems;
  if (const SettingsTable* destinations = recordTable(settings, "destinations", problems)) {
    decodeFlag(*destinations, "destinations", "journal_enabled",
               decoded.destinations.journalEnabled, problems);
    decodeFlag(*destinations, "destinations", "sentry_enabled", decoded.destinations.sentryEnabled,
               problems);
  }
  if (const SettingsTable* sentry = recordTable(settings, "sentry", problems)) {
    decodeText(*sentry, "sentry", "dsn", decoded.sentry.dsn, problems);
    decodeText(*sentry, "sentry", "environment", decoded.sentry.environment, problems);
  }
  if (problems.empty()) return decoded;

  std::string text = "decoding failed due to the following error(s):\n\n";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // Line feeds go between problems only, so the text does not end in one.
    if (i > 0) text += '\n';
    text += problems[i];
  }
  return std::unexpected(base::Failure(std::move(text), kDecodeErrorType));
}

std::string floatText(double value) {
  // NaN and infinities have no exponent for the code below to split at, so they must be handled
  // first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits come in scientific form ("-1.2345e+21");
  // they are then written out in full.
  char buffer[64];
  // The shortest scientific form of a double has at most 24 characters ("-", 17 digits, a point,
  // "e-308"), so the buffer always suffices.
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t exponentAt = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponentAt);
  std::string_view exponentText = scientific.substr(exponentAt + 1);
  // from_chars does not accept a leading plus sign and would leave the exponent at 0.
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Digits before the decimal point.
  const long before = static_cast<long>(exponent) + 1;
  // The value is below 1: 1.5e-07 has digits "15" and `before` -6, so six zeros follow the point,
  // giving "0.00000015".
  if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += digits;
  } else if (static_cast<std::size_t>(before) >= digits.size()) {
    // A whole number, padded with zeros: 1.5e+03 has digits "15" and `before` 4, giving "1500".
    // Zero also comes here and gives "0".
    out += digits;
    out.append(static_cast<std::size_t>(before) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.2345e+02 has `before` 3, giving "123.45".
    out.append(digits, 0, static_cast<std::size_t>(before));
    out += '.';
    out.append(digits, static_cast<std::size_t>(before));
  }
  return out;
}

}  // namespace config
