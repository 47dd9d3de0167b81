// The entry fields of a mail: what both destinations receive besides the
// message text, derived from the header block, the version and the first
// command-line argument.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/host.hpp"
#include "mail/header.hpp"

namespace mail {

// Entry field name -> value (QUILLPOST_VERSION, FROM, TO, SUBJECT, DATE and,
// with a first argument, DESTINATION). Breadcrumb data has the same shape.
using EntryFields = std::map<std::string, std::string>;

// The entry fields of a mail: the version, the first From, To and Subject
// values (empty when absent, never decoded), DATE (dateFieldValue, with
// `host`'s clock and local zone), and DESTINATION only when `destination` (the
// first command-line argument) is present, even when empty. Cannot fail.
EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination, const base::Host& host);

// The entry fields with their names in lower case, values unchanged: the
// breadcrumb data.
EntryFields lowerCasedCopy(const EntryFields& fields);

}  // namespace mail
