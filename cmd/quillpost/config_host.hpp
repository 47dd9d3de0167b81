// The real outside world of the configuration loader: the process environment,
// the working directory and the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cmd/quillpost/config_loader.hpp"

namespace quillpost {

// A configuration file larger than this is refused rather than read: the file
// holds three settings, and a bound keeps a run's start fast whatever lies at
// the searched paths (a device, a huge file).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

class HostConfigSystem final : public ConfigSystem {
 public:
  // Takes a copy of the process environment.
  HostConfigSystem();

  const Environment& environment() const override { return environment_; }

  // $PWD when it names the working directory (so paths read as the user's shell
  // shows them), else what the system reports; nullopt when neither works.
  std::optional<std::string> workingDirectory() const override;

  bool isPresent(const std::string& path) const override;

  // Reads without waiting: a FIFO with no writer reads as empty, and one whose
  // writer has sent nothing yet fails with "read PATH: resource temporarily
  // unavailable". A file above kMaxConfigFileBytes fails with
  // "read PATH: file too large".
  diag::Result<std::string> readFile(const std::string& path) const override;

 private:
  Environment environment_;
};

}  // namespace quillpost
