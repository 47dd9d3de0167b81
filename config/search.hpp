// Where the configuration file is looked for: three directories, thirteen
// names in each, the first present candidate wins.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.hpp"
#include "base/host.hpp"

namespace config {

// The names tried in each search directory, in this order.
extern const std::array<std::string_view, 13> kConfigFileNames;

// The directories searched for the file, in order: $HOME/.config/brindle (only
// when HOME is set; an empty HOME gives .config/brindle), /etc/brindle, /etc.
// Each has $VAR and ${VAR} replaced by the variable's value (unset: nothing), is
// made absolute against the working directory and normalised lexically, and is
// left out when the same text is already listed. A relative directory is left
// out when the working directory cannot be told.
std::vector<std::string> configSearchDirectories(const base::Environment& environment,
                                                 const base::FileSystem& files);

// The path of the first present candidate (anything but a directory whose
// status can be read, symbolic links followed), every name in one directory
// before the next directory, or nullopt when there is none.
std::optional<std::string> findConfigFile(const base::Environment& environment,
                                          const base::FileSystem& files);

}  // namespace config
