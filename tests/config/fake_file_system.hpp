// An in-memory file system for the configuration loader's tests: files by
// path and a working directory.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "config/file_system.hpp"

namespace config {

class FakeFileSystem final : public FileSystem {
 public:
  std::optional<std::string> workingDirectory() const override { return cwd; }
  bool isPresent(const std::string& path) const override {
    return files.contains(path) || unreadable.contains(path);
  }
  base::Result<std::string> readFile(const std::string& path) const override {
    if (auto it = unreadable.find(path); it != unreadable.end()) {
      return std::unexpected(base::fileFailure("open", path, it->second));
    }
    return files.at(path);
  }

  std::optional<std::string> cwd = "/home/ann/work";
  // Readable files by path, with their content.
  std::map<std::string, std::string> files;
  // Present files that cannot be opened, with the error number.
  std::map<std::string, int> unreadable;
};

}  // namespace config
