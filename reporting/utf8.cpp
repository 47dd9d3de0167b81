#include "reporting/utf8.hpp"

#include <cstddef>
#include <utility>

#include "diag/unicode.hpp"

namespace reporting {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the
// byte there does not start one.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  diag::Rune rune = diag::firstRune(text.substr(i));
  return rune.code < 0 ? 0 : rune.size;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void sanitizeUtf8(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!isValidUtf8(text)) text = sanitizeUtf8(text);
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) sanitizeUtf8(element);
  } else if (value.is_object()) {
    bool keysValid = true;
    for (auto& [key, element] : value.items()) {
      if (!isValidUtf8(key)) keysValid = false;
      sanitizeUtf8(element);
    }
    if (keysValid) return;
    // Keys cannot be renamed in place; rebuild the object. Two keys that only
    // differed in their invalid bytes may now collide: the later one wins.
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [key, element] : value.items()) rebuilt[sanitizeUtf8(key)] = std::move(element);
    value = std::move(rebuilt);
  }
}

}  // namespace reporting
