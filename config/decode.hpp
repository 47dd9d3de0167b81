// Decoding of the resolved settings tree into a Configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "config/configuration.hpp"
#include "config/tree.hpp"

namespace config {

// The type name of decodeConfiguration's failure.
inline constexpr std::string_view kDecodeErrorType = "quillpost::ConfigDecodeError";

// Decodes the resolved tree into a Configuration that starts zeroed, field by
// field in declaration order; keys that no field takes are ignored. A field
// finds its key exactly or else without regard to case. Values are converted
// weakly (numbers to flags, flags and numbers to text, flag words to flags).
// Fails, once every field is visited, with
//   "decoding failed due to the following error(s):\n\n" followed by one
//   "'<dotted key>' <problem>" line per problem, joined by line feeds.
[[nodiscard]] base::Result<Configuration> decodeConfiguration(const SettingsTable& settings);

// A float as a text setting shows it: the shortest digits that read back as the
// same value, never with an exponent ("3", "1.5", "0.0000001"), or "+Inf",
// "-Inf", "NaN".
std::string floatText(double value);

}  // namespace config
