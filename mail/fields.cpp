/*
 * Gathers a mail's entry fields into one sorted map through header lookups, and derives from such
 * a map a second one with lower-case keys.
 */
#include "mail/fields.hpp"

#include <utility>

#include "base/field_names.hpp"
#include "base/text.hpp"
#include "mail/date.hpp"

namespace mail {

EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination,
                             const base::Host& host) {
  EntryFields fields;
  fields.emplace(base::field::kVersion, version);
  fields.emplace(base::field::kFrom, headerValue(header, "from"));
  fields.emplace(base::field::kTo, headerValue(header, "to"));
  fields.emplace(base::field::kSubject, headerValue(header, "subject"));
  fields.emplace(base::field::kDate, dateFieldValue(header, host));
  if (destination) fields.emplace(base::field::kDestination, *destination);
  return fields;
}

EntryFields lowerCasedCopy(const EntryFields& fields) {
  EntryFields lowered;
  // Names that differ only in letter case would collide here, and emplace keeps the first in map
  // order: of "TO" and "to", the value of "TO" stays.
  for (const auto& [name, value] : fields) lowered.emplace(base::asciiLowerCased(name), value);
  return lowered;
}

}  // namespace mail
