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
    int err = errno;
    if (err == EINTR) continue;
    return std::unexpected(base::fileFailure("read", path_, err));
  }
}

std::optional<size_t> FdSource::sizeHint() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || offset > st.st_size) return std::nullopt;
  return static_cast<size_t>(st.st_size - offset);
}

base::Result<size_t> StringSource::read(char* buffer, size_t size) {
  size_t n = std::min({size, maxRead_, text_.size() - offset_});
  if (n > 0) std::memcpy(buffer, text_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace mail
