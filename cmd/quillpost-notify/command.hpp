// Other programs run without a shell: systemctl and journalctl, started with
// an argument vector, their output read line by line. A unit name, however
// it is escaped, reaches them as one argument, byte for byte.
//
//   base::Result<int> status = runCommand({"systemctl", "show", "--", unit},
//                                         [&](std::string_view line) { ... });
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace notify {

// The type name of runCommand's failures.
inline constexpr std::string_view kCommandErrorType = "notify::CommandError";

// Runs the program `argv[0]` (looked up in PATH) with the arguments `argv`,
// standard input from /dev/null, standard output and standard error into one
// pipe, and hands each line it writes, without its line feed, to `onLine` (a
// last line without a line feed too). Returns the program's exit status, or
// 128 + the signal's number when a signal ended it. Fails with
//   "run PROGRAM: " + the error text, when it cannot be started (not found,
//     not executable, no pipe or process to be had);
//   "wait for PROGRAM: " + the error text, when its end cannot be read.
[[nodiscard]] base::Result<int> runCommand(std::span<const std::string> argv,
                                           const std::function<void(std::string_view)>& onLine);

}  // namespace notify
