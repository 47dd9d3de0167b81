/*
 * These byte sources form a chain: a LimitedSource owns another source and counts what it
 * delivers, while FdSource and StringSource sit at the bottom and produce the bytes. Each call
 * moves forward from where the last one stopped, and a size hint covers only what is still unread.
 */
#include "mail/source.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/errors.hpp"

namespace mail {

FdSource::FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

base::Result<size_t> FdSource::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // errno is copied at once, before a later call can overwrite it.
    int err = errno;
    if (err == EINTR) continue;
    return std::unexpected(base::fileFailure("read", path_, err));
  }
}

std::optional<size_t> FdSource::sizeHint() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seeking by 0 from the current position reports the offset without moving it. An offset past
  // the end gives no hint, since the subtraction below would turn negative and wrap to a huge
  // size.
  off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || offset > st.st_size) return std::nullopt;
  return static_cast<size_t>(st.st_size - offset);
}

LimitedSource::LimitedSource(std::unique_ptr<ByteSource> inner, std::uint64_t limit)
    : inner_(std::move(inner)), limit_(limit) {}

std::uint64_t LimitedSource::allowedNext() const {
  if (taken_ > limit_) return 0;
  const std::uint64_t remaining = limit_ - taken_;
  // With a limit of UINT64_MAX and nothing taken, adding one would wrap to 0, and a read of 0
  // bytes would look like the end of input.
  return remaining == UINT64_MAX ? remaining : remaining + 1;
}

base::Result<size_t> LimitedSource::read(char* buffer, size_t size) {
  const auto tooLarge = [this] {
    return std::unexpected(
        base::Failure("input larger than " + std::to_string(limit_) + " bytes", kTooLargeType));
  };
  if (taken_ > limit_) return tooLarge();
  // One byte more than the limit allows tells an input that ends right at
  // the limit from one that goes on.
  const std::uint64_t allowed = allowedNext();
  base::Result<size_t> n =
      inner_->read(buffer, static_cast<size_t>(std::min<std::uint64_t>(size, allowed)));
  if (!n) return n;
  // With limit 10 and 8 taken, up to 3 bytes are asked for: 2 bring the total to 10 and pass, 3
  // bring it to 11 and fail. The total then stays above the limit, which makes later calls fail
  // before they reach the inner source.
  taken_ += *n;
  if (taken_ > limit_) return tooLarge();
  return n;
}

std::optional<size_t> LimitedSource::sizeHint() const {
  std::optional<size_t> hint = inner_->sizeHint();
  if (hint && *hint > allowedNext()) hint = static_cast<size_t>(allowedNext());
  return hint;
}

base::Result<size_t> StringSource::read(char* buffer, size_t size) {
  size_t n = std::min({size, maxRead_, text_.size() - offset_});
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) std::memcpy(buffer, text_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace mail
