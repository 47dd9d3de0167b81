/*
 * Records a caught failure before the flush, so that the one bounded wait covers its event too.
 */
#include "app/closing.hpp"

#include <cstdlib>

namespace app {

bool closeRun(reporting::Client& client, const std::optional<reporting::Caught>& caught) {
  client.recover(caught);
  return client.flush(kFlushBound);
}

void exitProcess(int status, const reporting::Client& client) {
  if (client.delivers()) std::_Exit(status);
  std::exit(status);
}

}  // namespace app
