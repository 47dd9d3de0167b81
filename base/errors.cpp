/*
 * Builds failure texts from errno values: both failure makers end with systemText and differ in
 * their prefix and type label.
 */
#include "base/errors.hpp"

#include <string.h>

#include "base/text.hpp"

namespace base {

std::string systemText(int err) {
  // strerrordesc_np, unlike strerror, says when it has no text for a number.
  const char* desc = strerrordesc_np(err);
  // Catching the empty text as well guarantees a first character to lower below.
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string text(desc);
  text[0] = asciiLower(text[0]);
  return text;
}

Failure fileFailure(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += systemText(err);
  return Failure(std::move(text), kPathErrorType);
}

Failure callFailure(std::string_view name, int err) {
  std::string text(name);
  text += ": ";
  text += systemText(err);
  return Failure(std::move(text), kSyscallErrorType);
}

}  // namespace base
