#include "diag/stdfds.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace diag {

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is `fd` since the lower ones
    // are open by now.
    base::UniqueFd opened(::open("/dev/null", O_RDWR));
    // Kept open for the rest of the process as its standard descriptor.
    if (opened.get() == fd) (void)opened.release();
  }
}

void ignoreFailedWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace diag
