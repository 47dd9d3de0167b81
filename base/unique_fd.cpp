#include "base/unique_fd.hpp"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  // Not retried on EINTR: Linux has released the number by then, and it may
  // already name another thread's new descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace base
