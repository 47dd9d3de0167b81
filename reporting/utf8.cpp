#include "reporting/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace reporting {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the
// byte there does not start one. Follows the well-formed byte table of the
// Unicode standard (chapter 3, table 3-7).
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  const std::uint8_t b1 = byte(i + 1);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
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
