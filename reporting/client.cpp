// Stand-in for the reporting client: the interface of the real one, and
// nothing behind it yet.
#include "reporting/client.hpp"

namespace reporting {
diag::Result<void> start(const Options&) { return {}; }
void recordBreadcrumb(Breadcrumb) {}
std::string captureMessage(std::string_view) { return std::string(32, '0'); }
std::optional<std::string> recover(const std::optional<Caught>& caught) {
  if (!caught) return std::nullopt;
  return std::string(32, '0');
}
bool flush(std::chrono::milliseconds) { return true; }
}  // namespace reporting
