/*
 * Gives the configuration loader its view of the host through POSIX calls. The environment is
 * copied once, at construction, and workingDirectory takes PWD from that copy. Presence and
 * content are asked of the file system separately, so a file that isPresent reports can still fail
 * in readFile.
 */
#include "cmd/quillpost/config_host.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "diag/errors.hpp"

extern char** environ;

namespace quillpost {

namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time.
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

HostConfigSystem::HostConfigSystem() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of two entries with one name is the one getenv sees.
    environment_.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
}

std::optional<std::string> HostConfigSystem::workingDirectory() const {
  struct stat here;
  if (::stat(".", &here) != 0) return std::nullopt;
  if (auto pwd = environment_.find("PWD"); pwd != environment_.end() && pwd->second.starts_with('/')) {
    struct stat named;
    // Device and inode together identify a directory: a stale PWD is rejected, while one that goes
    // through a symbolic link is kept.
    if (::stat(pwd->second.c_str(), &named) == 0 && named.st_dev == here.st_dev &&
        named.st_ino == here.st_ino) {
      return pwd->second;
    }
  }
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path did not fit, so the buffer doubles, from 4096 to 8192 and on.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// A file without read permission still counts as present, so the loader fails on it rather than
// trying the next name.
bool HostConfigSystem::isPresent(const std::string& path) const {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

diag::Result<std::string> HostConfigSystem::readFile(const std::string& path) const {
  // O_NONBLOCK: opening or reading a FIFO or a terminal must not stop the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(diag::fileFailure("open", path, errno));
  FileCloser closer(fd);

  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(diag::fileFailure("read", path, err));
    }
    if (got == 0) return content;
    // Checked before appending: a file of exactly 1048576 bytes is returned, and one byte more
    // fails.
    if (content.size() + static_cast<std::size_t>(got) > kMaxConfigFileBytes) {
      return std::unexpected(diag::fileFailure("read", path, EFBIG));
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace quillpost
