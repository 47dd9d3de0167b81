#include "base/file_system.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"

namespace base {
namespace {

// Opening a FIFO or a terminal must not stop the run, nor make a terminal the
// process's own.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file updateLocked keeps: created when missing, never through a link,
// nothing that waits to be opened.
constexpr int kUpdateFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

class SystemRandomAccessFile final : public RandomAccessFile {
 public:
  SystemRandomAccessFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  bool readAt(std::uint64_t offset, std::span<char> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

}  // namespace

Failure notRegularFailure(const std::string& path) {
  return Failure("open " + path + ": not a regular file", kPathErrorType);
}

std::optional<std::string> SystemFileSystem::workingDirectory() const {
  struct stat here;
  if (::stat(".", &here) != 0) return std::nullopt;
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

std::optional<FileKind> SystemFileSystem::kindOf(const std::string& path) const {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  if (S_ISREG(status.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(status.st_mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

Result<std::string> SystemFileSystem::readFile(const std::string& path,
                                               std::size_t maxBytes) const {
  const UniqueFd file(::open(path.c_str(), kOpenFlags));
  if (!file) return std::unexpected(fileFailure("open", path, errno));

  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(fileFailure("read", path, err));
    }
    if (got == 0) return content;
    if (static_cast<std::size_t>(got) > maxBytes - content.size()) {
      return std::unexpected(fileFailure("read", path, EFBIG));
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

Result<std::vector<std::string>> SystemFileSystem::listDirectory(const std::string& path) const {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(fileFailure("open", path, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::uint64_t> SystemFileSystem::fileSystemBytes(const std::string& path) const {
  struct statvfs status;
  if (::statvfs(path.c_str(), &status) != 0) {
    return std::unexpected(fileFailure("statvfs", path, errno));
  }
  return static_cast<std::uint64_t>(status.f_frsize) * status.f_blocks;
}

Result<std::unique_ptr<RandomAccessFile>> SystemFileSystem::openRandomAccess(
    const std::string& path) const {
  UniqueFd file(::open(path.c_str(), kOpenFlags));
  if (!file) return std::unexpected(fileFailure("open", path, errno));
  // Checked on the open file, so that nothing swapped in after a lookup can
  // be read as one.
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return std::unexpected(fileFailure("open", path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(notRegularFailure(path));
  return std::make_unique<SystemRandomAccessFile>(std::move(file),
                                                  static_cast<std::uint64_t>(status.st_size));
}

Result<std::string> SystemFileSystem::updateLocked(
    const std::string& path, std::size_t maxBytes,
    const std::function<std::string(std::string_view current)>& update) const {
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fileFailure("open", directory, errno));
    }
  }
  // The lock lives as long as the descriptor: it goes on every way out.
  const UniqueFd file(::open(path.c_str(), kUpdateFlags, 0600));
  if (!file) return std::unexpected(fileFailure("open", path, errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return std::unexpected(fileFailure("open", path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(notRegularFailure(path));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fileFailure("lock", path, errno));
  }

  std::string current(maxBytes, '\0');
  std::size_t size = 0;
  while (size < current.size()) {
    const ssize_t n =
        ::pread(file.get(), current.data() + size, current.size() - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileFailure("read", path, errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  current.resize(size);

  std::string written = update(current);
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(fileFailure("write", path, errno));
  std::size_t done = 0;
  while (done < written.size()) {
    const ssize_t n = ::pwrite(file.get(), written.data() + done, written.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fileFailure("write", path, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace base
