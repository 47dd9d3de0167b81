// The fatal stop: how a start-up failure ends the program. Only main calls it.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace diag {

// The text written for `message`: "panic: ", the message with a tab after each
// line break, a line break, an empty line, then `trace`.
std::string formatFatalStop(std::string_view message, std::string_view trace);

// Writes the fatal stop for `failure` with a trace of the current call stack
// (diag::captureFrames) to standard error and exits with status 2 at once: no
// exit handler, no flush of anything else runs.
[[noreturn]] void fatalStop(const base::Failure& failure);

}  // namespace diag
