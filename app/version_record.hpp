// The version record the build attaches to the program.
#pragma once

#include <optional>
#include <string_view>

namespace app {

// The version of the source revision the program was built from, or nothing
// when the build attached no record.
std::optional<std::string_view> versionRecord();

}  // namespace app
