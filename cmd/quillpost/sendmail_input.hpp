// Standard input as the sendmail front end reads it without -i: up to a line
// holding only "." (LoneDotFilter). With -i the input is read as it is.
#pragma once

#include <memory>
#include <string>

#include "cmd/quillpost/lone_dot_filter.hpp"
#include "mail/source.hpp"

namespace quillpost {

class LoneDotSource final : public mail::ByteSource {
 public:
  // Reads `inner` through the filter.
  explicit LoneDotSource(std::unique_ptr<mail::ByteSource> inner);

  // The next bytes of the message: 0 once the input or the message ended
  // (the rest of the input is then never read). Fails with the inner
  // source's failure. Message text is read straight into `buffer`; only the
  // dot held back at the end of one read is copied before the next.
  [[nodiscard]] base::Result<size_t> read(char* buffer, size_t size) override;

  // The inner source's hint: the message may end earlier.
  std::optional<size_t> sizeHint() const override { return inner_->sizeHint(); }

 private:
  std::unique_ptr<mail::ByteSource> inner_;
  LoneDotFilter filter_;
  std::string pending_;  // message text waiting to be handed out
  bool ended_ = false;
};

}  // namespace quillpost
