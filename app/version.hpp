// The program's version string.
#pragma once

#include <string>

#include "base/failure.hpp"

namespace app {

// The version record of the build, unchanged. Fails with "unable to read debug
// info" when the build attached no record.
[[nodiscard]] base::Result<std::string> programVersion();

}  // namespace app
