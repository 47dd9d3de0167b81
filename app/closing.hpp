// The closing of a run, written once for every program: the recover step,
// the flush within one bound, and how the process then ends.
//
//   const bool flushed = app::closeRun(started.client, caught);
//   app::exitProcess(status, started.client);
#pragma once

#include <chrono>
#include <optional>

#include "reporting/client.hpp"

namespace app {

// The longest a run waits for the reporting client's deliveries.
inline constexpr std::chrono::milliseconds kFlushBound = std::chrono::seconds(10);

// The closing actions: the recover step (a failure event of level "fatal"
// for `caught`, when there is one), then the flush, at most kFlushBound.
// Returns whether everything captured was dealt with in time.
bool closeRun(reporting::Client& client, const std::optional<reporting::Caught>& caught);

// Ends the process with `status`. When `client` sends anywhere, without exit
// handlers: a request may still be in flight, and the handlers would tear the
// HTTP library down under the send worker's feet (and have each library
// loaded for Sentry free its state, which costs more than the run's own
// work). Everything a run writes is written unbuffered, so nothing is lost.
[[noreturn]] void exitProcess(int status, const reporting::Client& client);

}  // namespace app
