// The reporting client: quillpost's own Sentry client. The run sequence drives
// it through five calls, all from its one thread: start, recordBreadcrumb,
// captureMessage, recover (a closing action) and flush (the other one).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "diag/failure.hpp"

namespace reporting {

struct Options {
  std::string dsn;      // empty: SENTRY_DSN, else no DSN at all
  std::string release;  // the version string
};

// Starts the process-wide client. Fails with "[Sentry] DsnParseError: <reason>"
// when the DSN is invalid; the client then stays unstarted.
[[nodiscard]] diag::Result<void> start(const Options& options);

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string level;
  std::string message;
  std::map<std::string, std::string> data;
};

// Adds `crumb`, stamped with the current time, to the scope (at most 100 kept).
void recordBreadcrumb(Breadcrumb crumb);

// Captures `text` as a message event of level "info" (the usage-error event when
// it is empty). Never waits for the network. Returns the event ID.
std::string captureMessage(std::string_view text);

// A value of another kind than a Failure or a text, caught by the recover step,
// in its printed form.
struct PrintedValue {
  std::string text;
};

// What the recover step caught: a failure value, a text, or another value.
using Caught = std::variant<diag::Failure, std::string, PrintedValue>;

// The recover step: captures `caught` as a failure event of level "fatal".
// Nothing pending, nothing captured. Returns the event ID, if any.
std::optional<std::string> recover(const std::optional<Caught>& caught);

// Waits until every event captured so far has been dealt with, at most
// `timeout`. True when all were, false when time ran out; true at once without
// a DSN.
bool flush(std::chrono::milliseconds timeout);

}  // namespace reporting
