#include "cmd/quillpost-notify/command.hpp"

#include <string>

#include "base/subprocess.hpp"

namespace notify {

base::Result<int> runCommand(std::span<const std::string> argv,
                             const std::function<void(std::string_view)>& onLine) {
  base::SubprocessOptions options;
  options.input = base::SubprocessOptions::Input::kNull;
  options.output = base::SubprocessOptions::Output::kPipe;
  std::expected<base::Subprocess, base::StartFailure> started =
      base::Subprocess::start(argv, options);
  // The text stays the one the start or the wait gave; the label is this
  // module's, by which Sentry has always grouped these failures.
  if (!started) {
    return std::unexpected(base::Failure::wrap("", started.error().failure, kCommandErrorType));
  }

  std::string pending;
  base::Result<base::ProcessEnd> end = started->finish([&](std::string_view chunk) {
    pending += chunk;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      onLine(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  });
  if (!pending.empty()) onLine(pending);
  if (!end) return std::unexpected(base::Failure::wrap("", end.error(), kCommandErrorType));
  if (end->kind == base::ProcessEnd::Kind::kSignaled) return 128 + end->code;
  return end->code;
}

}  // namespace notify
