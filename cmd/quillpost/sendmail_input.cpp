#include "cmd/quillpost/sendmail_input.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillpost {

LoneDotSource::LoneDotSource(std::unique_ptr<mail::ByteSource> inner)
    : inner_(std::move(inner)), filter_(true) {}

base::Result<size_t> LoneDotSource::read(char* buffer, size_t size) {
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(size, pending_.size());
      std::memcpy(buffer, pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }
    if (ended_ || size == 0) return 0;
    base::Result<size_t> n = inner_->read(buffer, size);
    if (!n) return n;
    if (*n == 0) {
      // A "." held back at the very end is a last line of its own: dropped.
      ended_ = true;
      return 0;
    }
    const FilteredChunk part = filter_.filter(std::string_view(buffer, *n));
    ended_ = part.ended;
    // The text is a leading part of what was just read, in place.
    if (part.carried.empty()) {
      if (part.text.empty()) continue;
      return part.text.size();
    }
    pending_.assign(part.carried);
    pending_.append(part.text);
  }
}

}  // namespace quillpost
