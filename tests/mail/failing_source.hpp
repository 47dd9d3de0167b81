// A byte source for tests: hands out a text, then fails with a chosen errno
// as reading standard input would.
#pragma once

#include <algorithm>
#include <string_view>

#include "base/errors.hpp"
#include "mail/source.hpp"

namespace mail {

class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string_view text, int error) : text_(text), error_(error) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    if (text_.empty()) return std::unexpected(base::fileFailure("read", "/dev/stdin", error_));
    size_t n = std::min(size, text_.size());
    text_.copy(buffer, n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  int error_;
};

}  // namespace mail
