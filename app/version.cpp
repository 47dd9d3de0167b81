/*
 * Turns the optional build record into a Result, copying the view into a string of its own.
 */
#include "app/version.hpp"

#include "app/version_record.hpp"

namespace app {

base::Result<std::string> programVersion() {
  std::optional<std::string_view> record = versionRecord();
  if (!record) return std::unexpected(base::Failure("unable to read debug info"));
  return std::string(*record);
}

}  // namespace app
