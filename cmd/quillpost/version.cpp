/*
 * Returns a copy of the build's version record, or a failure when the build has none.
 */
#include "cmd/quillpost/version.hpp"

#include "cmd/quillpost/version_record.hpp"

namespace quillpost {

base::Result<std::string> programVersion() {
  std::optional<std::string_view> record = versionRecord();
  if (!record) return std::unexpected(base::Failure("unable to read debug info"));
  return std::string(*record);
}

}  // namespace quillpost
