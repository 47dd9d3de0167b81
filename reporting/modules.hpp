// The `modules` of an event: every software module built into quillpost (the
// program itself and each library) with its version, and the HTTP library once
// the transport has loaded it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace reporting {

// Module name to version text. `release` is the program's own version. Cannot
// fail; a library whose version cannot be read is left out.
nlohmann::json builtInModules(std::string_view release);

// The version of the C++ run time the program was built with (libstdc++,
// which comes with the compiler and carries its version).
std::string cxxRuntimeVersion();

// "major.minor.patch" from Boost's BOOST_VERSION number (107400 gives "1.74.0").
std::string boostVersionText(long version);

}  // namespace reporting
