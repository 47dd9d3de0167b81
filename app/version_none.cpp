// Linked into builds that carry no version record.
#include "app/version_record.hpp"

namespace app {
std::optional<std::string_view> versionRecord() { return std::nullopt; }
}  // namespace app
