// An in-memory file system for every test: regular files by path, the
// directories that hold them (and any others named), files that cannot be
// opened, file systems by mount point and a working directory. Relative paths
// count from the working directory; paths are taken as they are written, not
// normalised. It records the paths a run read and wrote, so that a test can
// say which files the code under test touched.
//
//   base::FakeFileSystem files;
//   files.files["/etc/systemd/journald.conf"] = "[Journal]\nStorage=volatile\n";
//   journal::storageLimit(files, journal::installedJournald(files));
//   EXPECT_EQ(files.read, (std::vector<std::string>{"/etc/systemd/journald.conf", ...}));
//
// Not for use from several threads at once.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/file_system.hpp"

namespace base {

class FakeFileSystem final : public FileSystem {
 public:
  // The working directory; none: relative paths name nothing.
  std::optional<std::string> cwd = "/home/ann/work";
  // Regular files by absolute path, with their content; updateLocked writes
  // here.
  mutable std::map<std::string, std::string> files;
  // Directories besides those that hold an entry of the maps here;
  // updateLocked adds those it makes.
  mutable std::set<std::string> directories;
  // Regular files that cannot be opened, with the error number opening gives.
  std::map<std::string, int> unreadable;
  // Sizes of file systems by mount point: a path belongs to the longest one
  // that holds it.
  std::map<std::string, std::uint64_t> fileSystems;

  // The paths, as the caller wrote them, of every file that was to be read
  // (readFile, openRandomAccess, updateLocked), in order, whether or not it
  // could be; and of every file written (updateLocked), once written.
  mutable std::vector<std::string> read;
  mutable std::vector<std::string> written;

  std::optional<std::string> workingDirectory() const override { return cwd; }

  std::optional<FileKind> kindOf(const std::string& path) const override {
    const std::string at = absolute(path);
    if (files.contains(at) || unreadable.contains(at)) return FileKind::kRegular;
    if (isDirectory(at)) return FileKind::kDirectory;
    return std::nullopt;
  }

  Result<std::string> readFile(const std::string& path, std::size_t maxBytes) const override {
    read.push_back(path);
    const std::string at = absolute(path);
    if (auto it = unreadable.find(at); it != unreadable.end()) {
      return std::unexpected(fileFailure("open", path, it->second));
    }
    if (isDirectory(at)) return std::unexpected(fileFailure("read", path, EISDIR));
    const auto it = files.find(at);
    if (it == files.end()) return std::unexpected(fileFailure("open", path, missingError(at)));
    if (it->second.size() > maxBytes) return std::unexpected(fileFailure("read", path, EFBIG));
    return it->second;
  }

  Result<std::vector<std::string>> listDirectory(const std::string& path) const override {
    const std::string at = absolute(path);
    if (!isDirectory(at)) {
      return std::unexpected(fileFailure("open", path, kindOf(at) ? ENOTDIR : missingError(at)));
    }
    const std::string prefix = at == "/" ? at : at + "/";
    std::set<std::string> names;
    for (const std::string& entry : allPaths()) {
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      const std::string rest = entry.substr(prefix.size());
      names.insert(rest.substr(0, rest.find('/')));
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  Result<std::uint64_t> fileSystemBytes(const std::string& path) const override {
    const std::string at = absolute(path);
    if (!kindOf(at)) return std::unexpected(fileFailure("statvfs", path, missingError(at)));
    std::optional<std::pair<std::size_t, std::uint64_t>> best;
    for (const auto& [mount, bytes] : fileSystems) {
      if (!holds(mount, at) || (best && best->first > mount.size())) continue;
      best = {mount.size(), bytes};
    }
    if (!best) return std::unexpected(fileFailure("statvfs", path, ENOSYS));
    return best->second;
  }

  Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(
      const std::string& path) const override {
    read.push_back(path);
    const std::string at = absolute(path);
    if (auto it = unreadable.find(at); it != unreadable.end()) {
      return std::unexpected(fileFailure("open", path, it->second));
    }
    if (isDirectory(at)) return std::unexpected(notRegularFailure(path));
    const auto it = files.find(at);
    if (it == files.end()) return std::unexpected(fileFailure("open", path, missingError(at)));
    return std::unique_ptr<RandomAccessFile>(new Opened(it->second));
  }

  // As the real one, step by step: the directory made when its own parent
  // is one, the file opened, its first `maxBytes` read and replaced. An
  // entry of `unreadable` fails to open with its error; nothing fails to lock,
  // read or write.
  Result<std::string> updateLocked(
      const std::string& path, std::size_t maxBytes,
      const std::function<std::string(std::string_view current)>& update) const override {
    read.push_back(path);
    const std::string at = absolute(path);
    if (at.empty()) return std::unexpected(fileFailure("open", path, ENOENT));
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
      const std::string directory = path.substr(0, slash);
      const std::string directoryAt = absolute(directory);
      if (!kindOf(directoryAt)) {
        const std::string above = directoryAt.substr(0, directoryAt.rfind('/'));
        if (!isDirectory(above.empty() ? "/" : above)) {
          return std::unexpected(fileFailure("open", directory, missingError(directoryAt)));
        }
        directories.insert(directoryAt);
      }
    }
    if (auto it = unreadable.find(at); it != unreadable.end()) {
      return std::unexpected(fileFailure("open", path, it->second));
    }
    if (isDirectory(at)) return std::unexpected(fileFailure("open", path, EISDIR));
    if (!files.contains(at)) {
      const std::string directory = at.substr(0, at.rfind('/'));
      if (!isDirectory(directory.empty() ? "/" : directory)) {
        return std::unexpected(fileFailure("open", path, missingError(at)));
      }
    }
    std::string& content = files[at];
    std::string replaced = update(std::string_view(content).substr(0, maxBytes));
    content = replaced;
    written.push_back(path);
    return replaced;
  }

 private:
  class Opened final : public RandomAccessFile {
   public:
    explicit Opened(std::string content) : content_(std::move(content)) {}
    std::uint64_t size() const override { return content_.size(); }
    bool readAt(std::uint64_t offset, std::span<char> out) const override {
      if (offset > content_.size() || out.size() > content_.size() - offset) return false;
      std::copy_n(content_.data() + offset, out.size(), out.data());
      return true;
    }

   private:
    const std::string content_;
  };

  std::string absolute(const std::string& path) const {
    if (path.starts_with('/')) return path;
    if (!cwd) return "";
    return *cwd == "/" ? "/" + path : *cwd + "/" + path;
  }

  static bool holds(const std::string& directory, const std::string& path) {
    return path == directory || directory == "/" ||
           (path.starts_with(directory) && path[directory.size()] == '/');
  }

  std::vector<std::string> allPaths() const {
    std::vector<std::string> paths(directories.begin(), directories.end());
    for (const auto& [path, content] : files) paths.push_back(path);
    for (const auto& [path, err] : unreadable) paths.push_back(path);
    return paths;
  }

  // What opening the absent `path` fails with: ENOTDIR below a regular file.
  int missingError(const std::string& path) const {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string above = path.substr(0, slash);
      if (files.contains(above) || unreadable.contains(above)) return ENOTDIR;
    }
    return ENOENT;
  }

  bool isDirectory(const std::string& path) const {
    if (path.empty() || files.contains(path) || unreadable.contains(path)) return false;
    if (path == "/" || directories.contains(path)) return true;
    const std::vector<std::string> paths = allPaths();
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& entry) {
      return entry.size() > path.size() && holds(path, entry);
    });
  }
};

}  // namespace base
