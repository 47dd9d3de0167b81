#include <utility>

#include "mail/message.hpp"

namespace mail {

EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination,
                             const DateContext& context) {
  EntryFields fields;
  fields.emplace("QUILLPOST_VERSION", version);
  fields.emplace("FROM", headerValue(header, "from"));
  fields.emplace("TO", headerValue(header, "to"));
  fields.emplace("SUBJECT", headerValue(header, "subject"));
  fields.emplace("DATE", dateFieldValue(header, context));
  if (destination) fields.emplace("DESTINATION", *destination);
  return fields;
}

EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination) {
  return buildEntryFields(version, header, destination, currentDateContext());
}

EntryFields lowerCasedCopy(const EntryFields& fields) {
  EntryFields lowered;
  for (const auto& [name, value] : fields) {
    std::string lowerName = name;
    for (char& c : lowerName) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lowered.emplace(std::move(lowerName), value);
  }
  return lowered;
}

}  // namespace mail
