// Linked into builds that carry no version record.
#include "cmd/quillpost/version_record.hpp"

namespace quillpost {
std::optional<std::string_view> versionRecord() { return std::nullopt; }
}  // namespace quillpost
