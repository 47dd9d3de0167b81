// An in-memory file system for every test: regular files by path, the
// directories that hold them (and any others named), files that cannot be
// opened, file systems by mount point and a working directory. Relative paths
// count from the working directory; paths are taken as they are written, not
// normalised.
//
//   base::FakeFileSystem files;
//   files.files["/etc/systemd/journald.conf"] = "[Journal]\nStorage=volatile\n";
//   journal::storageLimit(files, journal::installedJournald(files));
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/file_system.hpp"

namespace base {

class FakeFileSystem final : public FileSystem {
 public:
  // The working directory; none: relative paths name nothing.
  std::optional<std::string> cwd = "/home/ann/work";
  // Regular files by absolute path, with their content.
  std::map<std::string, std::string> files;
  // Directories besides those that hold an entry of the maps here.
  std::set<std::string> directories;
  // Regular files that cannot be opened, with the error number opening gives.
  std::map<std::string, int> unreadable;
  // Sizes of file systems by mount point: a path belongs to the longest one
  // that holds it.
  std::map<std::string, std::uint64_t> fileSystems;

  std::optional<std::string> workingDirectory() const override { return cwd; }

  std::optional<FileKind> kindOf(const std::string& path) const override {
    const std::string at = absolute(path);
    if (files.contains(at) || unreadable.contains(at)) return FileKind::kRegular;
    if (isDirectory(at)) return FileKind::kDirectory;
    return std::nullopt;
  }

  Result<std::string> readFile(const std::string& path, std::size_t maxBytes) const override {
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
    const std::string at = absolute(path);
    if (auto it = unreadable.find(at); it != unreadable.end()) {
      return std::unexpected(fileFailure("open", path, it->second));
    }
    if (isDirectory(at)) return std::unexpected(notRegularFailure(path));
    const auto it = files.find(at);
    if (it == files.end()) return std::unexpected(fileFailure("open", path, missingError(at)));
    return std::unique_ptr<RandomAccessFile>(new Opened(it->second));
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
