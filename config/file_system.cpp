/*
 * Answers the configuration code's questions about the disk with direct POSIX calls: the working
 * directory, whether a path is a non-directory, and a file's content. Each call stands alone and
 * keeps no state between calls.
 */
#include "config/file_system.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace config {

namespace {

// Closes the descriptor on every return path of readFile; copying is deleted because a copy would
// close it twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> HostFileSystem::workingDirectory() const {
  struct stat here;
  if (::stat(".", &here) != 0) return std::nullopt;
  // PWD can keep the symbolic links getcwd would resolve, but may be stale, so it counts only when
  // device and inode match ".".
  if (std::optional<std::string_view> pwd = host_.variable("PWD"); pwd && pwd->starts_with('/')) {
    const std::string named(*pwd);
    struct stat status;
    if (::stat(named.c_str(), &status) == 0 && status.st_dev == here.st_dev &&
        status.st_ino == here.st_ino) {
      return named;
    }
  }
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

bool HostFileSystem::isPresent(const std::string& path) const {
  struct stat status;
  // stat follows links, so a dangling link is not present.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

base::Result<std::string> HostFileSystem::readFile(const std::string& path) const {
  // O_NONBLOCK: opening or reading a FIFO or a terminal must not stop the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::fileFailure("open", path, errno));
  FileCloser closer(fd);

  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(base::fileFailure("read", path, err));
    }
    if (got == 0) return content;
    // Checked before appending: a file of exactly the limit is accepted.
    if (content.size() + static_cast<std::size_t>(got) > kMaxConfigFileBytes) {
      return std::unexpected(base::fileFailure("read", path, EFBIG));
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace config
