/*
 * Builds failures and links them into chains, where copies of a wrapper share one cause.
 */
#include "base/failure.hpp"

#include <utility>

namespace base {

Failure::Failure(std::string message, std::string_view type)
    : message_(std::move(message)), type_(type) {}

Failure Failure::wrap(std::string_view prefix, Failure cause, std::string_view type) {
  std::string text(prefix);
  text += cause.message();
  Failure wrapper(std::move(text), type);
  // Moves the cause away, so its message must be read before this.
  wrapper.cause_ = std::make_shared<const Failure>(std::move(cause));
  return wrapper;
}

}  // namespace base
