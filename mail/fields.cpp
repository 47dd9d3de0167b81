#include "mail/fields.hpp"

#include <utility>

#include "base/text.hpp"
#include "mail/date.hpp"

namespace mail {

EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination,
                             const base::Host& host) {
  EntryFields fields;
  fields.emplace("QUILLPOST_VERSION", version);
  fields.emplace("FROM", headerValue(header, "from"));
  fields.emplace("TO", headerValue(header, "to"));
  fields.emplace("SUBJECT", headerValue(header, "subject"));
  fields.emplace("DATE", dateFieldValue(header, host));
  if (destination) fields.emplace("DESTINATION", *destination);
  return fields;
}

EntryFields lowerCasedCopy(const EntryFields& fields) {
  EntryFields lowered;
  for (const auto& [name, value] : fields) lowered.emplace(base::asciiLowerCased(name), value);
  return lowered;
}

}  // namespace mail
