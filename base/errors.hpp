// Error texts for failed system calls, in the forms users see in diagnostic lines:
//   systemText(ENOENT)                    "no such file or directory"
//   fileFailure("open", "/etc/x", EACCES) "open /etc/x: permission denied"
//   callFailure("socket", EMFILE)         "socket: too many open files"
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace base {

// The type names of the failures below.
inline constexpr std::string_view kPathErrorType = "diag::PathError";
inline constexpr std::string_view kSyscallErrorType = "diag::SyscallError";

// The C library's description of `err` with its first letter in lower case, or
// "errno N" when the library has none.
std::string systemText(int err);

// "OP PATH: <system text>", e.g. for open, read and write of a file.
Failure fileFailure(std::string_view op, std::string_view path, int err);

// "NAME: <system text>" for a failed system call.
Failure callFailure(std::string_view name, int err);

}  // namespace base
