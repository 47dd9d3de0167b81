// The configuration loader's file-system seam: the working directory, whether
// a candidate file is present, and reading the chosen one. HostFileSystem is
// the real one; tests pass their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/host.hpp"

namespace config {

// A configuration file larger than this is refused rather than read: the file
// holds three settings, and a bound keeps a run's start fast whatever lies at
// the searched paths (a device, a huge file).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The absolute current working directory, or nullopt when it cannot be told.
  virtual std::optional<std::string> workingDirectory() const = 0;

  // Whether `path` counts as a candidate file: its status can be read,
  // following symbolic links, and it is not a directory. Any failure to read
  // the status means no.
  virtual bool isPresent(const std::string& path) const = 0;

  // The whole content of the file at `path`. Fails with "open PATH: <reason>"
  // or "read PATH: <reason>".
  [[nodiscard]] virtual base::Result<std::string> readFile(const std::string& path) const = 0;
};

class HostFileSystem final : public FileSystem {
 public:
  // `host` gives PWD; it must outlive this object.
  explicit HostFileSystem(const base::Host& host) : host_(host) {}

  // $PWD when it names the working directory (so paths read as the user's shell
  // shows them), else what the system reports; nullopt when neither works.
  std::optional<std::string> workingDirectory() const override;

  bool isPresent(const std::string& path) const override;

  // Reads without waiting: a FIFO with no writer reads as empty, and one whose
  // writer has sent nothing yet fails with "read PATH: resource temporarily
  // unavailable". A file above kMaxConfigFileBytes fails with
  // "read PATH: file too large".
  [[nodiscard]] base::Result<std::string> readFile(const std::string& path) const override;

 private:
  const base::Host& host_;
};

}  // namespace config
