// An in-memory outside world for the configuration loader's tests: files by
// path, directories, an environment and a working directory.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "cmd/quillpost/config_loader.hpp"
#include "diag/errors.hpp"

namespace quillpost {

class FakeConfigSystem final : public ConfigSystem {
 public:
  const Environment& environment() const override { return env; }
  std::optional<std::string> workingDirectory() const override { return cwd; }
  bool isPresent(const std::string& path) const override {
    return files.contains(path) || unreadable.contains(path);
  }
  diag::Result<std::string> readFile(const std::string& path) const override {
    if (auto it = unreadable.find(path); it != unreadable.end()) {
      return std::unexpected(diag::fileFailure("open", path, it->second));
    }
    return files.at(path);
  }

  Environment env;
  std::optional<std::string> cwd = "/home/ann/work";
  // Readable files by path, with their content.
  std::map<std::string, std::string> files;
  // Present files that cannot be opened, with the error number.
  std::map<std::string, int> unreadable;
};

}  // namespace quillpost
