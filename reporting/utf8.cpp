#include "reporting/utf8.hpp"

#include <utility>

#include "base/unicode.hpp"

namespace reporting {

void sanitizeUtf8(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!base::isValidUtf8(text)) text = base::sanitizeUtf8(text);
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) sanitizeUtf8(element);
  } else if (value.is_object()) {
    bool keysValid = true;
    for (auto& [key, element] : value.items()) {
      if (!base::isValidUtf8(key)) keysValid = false;
      sanitizeUtf8(element);
    }
    if (keysValid) return;
    // Keys cannot be renamed in place; rebuild the object. Two keys that only
    // differed in their invalid bytes may now collide: the later one wins.
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [key, element] : value.items())
      rebuilt[base::sanitizeUtf8(key)] = std::move(element);
    value = std::move(rebuilt);
  }
}

}  // namespace reporting
