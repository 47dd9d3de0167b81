#include "cmd/quillpost/version.hpp"

#include "cmd/quillpost/version_record.hpp"
#include "diag/fatal.hpp"

namespace quillpost {

std::string mustGetVersion() {
  std::optional<std::string_view> record = versionRecord();
  if (!record) diag::fatalStop(diag::Failure("unable to read debug info"));
  return std::string(*record);
}

}  // namespace quillpost
