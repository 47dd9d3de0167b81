// The program's version string.
#pragma once

#include <string>

namespace quillpost {

// The version record of the build, unchanged. Without a record it ends the run
// with the fatal stop "unable to read debug info".
std::string mustGetVersion();

}  // namespace quillpost
