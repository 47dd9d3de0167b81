// Failure: how every operation in quillpost reports that it did not succeed.
//
// A Failure carries the text a user sees, a type name for the error tracker and,
// when one step adds context to another's failure, a link to that cause:
//
//   base::Result<mail::HeaderBlock> header = reader.readHeader();
//   if (!header) return std::unexpected(base::Failure::wrap("readMessage: ", header.error()));
//
// The wrapper's text is the prefix followed by the cause's text; the cause stays
// reachable through cause(), so the whole chain can be reported.
//
// Type names are stable labels, one constant per kind of failure in the module
// that makes it. Sentry groups the issues it shows by them, so a label keeps its
// text when code moves between folders.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// A failure that no more specific label describes.
inline constexpr std::string_view kFailureType = "diag::Failure";
// A failure that adds context to its cause and nothing else.
inline constexpr std::string_view kWrappedFailureType = "diag::WrappedFailure";

class Failure {
 public:
  // A failure with no cause. `type` names the kind of failure for the error
  // tracker (for example "mail::ParseError"); it never shows in diagnostic lines.
  explicit Failure(std::string message, std::string_view type = kFailureType);

  // A failure whose text is `prefix` followed by the cause's text, with `cause`
  // reachable through cause().
  [[nodiscard]] static Failure wrap(std::string_view prefix, Failure cause,
                                    std::string_view type = kWrappedFailureType);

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

}  // namespace base
