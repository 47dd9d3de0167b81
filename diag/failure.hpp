// Failure: how every operation in quillpost reports that it did not succeed.
//
// A Failure carries the text a user sees, a type name for the error tracker and,
// when one step adds context to another's failure, a link to that cause:
//
//   auto header = readHeaderBlock(in);
//   if (!header) return std::unexpected(diag::Failure::wrap("readMessage: ", header.error()));
//
// The wrapper's text is the prefix followed by the cause's text; the cause stays
// reachable through cause(), so the whole chain can be reported.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace diag {

class Failure {
 public:
  // A failure with no cause. `type` names the kind of failure for the error
  // tracker (for example "mail::ParseError"); it never shows in diagnostic lines.
  explicit Failure(std::string message, std::string type = "diag::Failure");

  // A failure whose text is `prefix` followed by the cause's text, with `cause`
  // reachable through cause().
  [[nodiscard]] static Failure wrap(std::string_view prefix, Failure cause,
                                    std::string type = "diag::WrappedFailure");

  const std::string& message() const { return message_; }
  const std::string& type() const { return type_; }

  // The wrapped failure, or nullptr. Walk the chain with
  //   for (const Failure* f = &failure; f != nullptr; f = f->cause()) ...
  const Failure* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::string type_;
  std::shared_ptr<const Failure> cause_;
};

template <typename T>
using Result = std::expected<T, Failure>;

}  // namespace diag
