/*
 * Builds failures, alone or wrapped around a cause that copies of the wrapper share.
 */
#include "diag/failure.hpp"

#include <utility>

namespace diag {

Failure::Failure(std::string message, std::string type)
    : message_(std::move(message)), type_(std::move(type)) {}

Failure Failure::wrap(std::string_view prefix, Failure cause, std::string type) {
  std::string text(prefix);
  // Copies the cause's text before the move below takes it away.
  text += cause.message();
  Failure wrapper(std::move(text), std::move(type));
  wrapper.cause_ = std::make_shared<const Failure>(std::move(cause));
  return wrapper;
}

}  // namespace diag
