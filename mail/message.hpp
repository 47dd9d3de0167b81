// Reading the one mail of a run: the header block, the entry fields derived
// from it, and the message text (the body, trimmed).
//
//   mail::FdSource in(STDIN_FILENO, "/dev/stdin");
//   diag::Result<mail::Message> message = mail::readMessage(in);
//   mail::EntryFields fields = mail::buildEntryFields(version, message->header, argument);
//   diag::Result<std::string> text = mail::readMessageText(*message, in);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mail/body.hpp"
#include "mail/date.hpp"
#include "mail/header.hpp"
#include "mail/source.hpp"

namespace mail {

// Entry field name -> value (QUILLPOST_VERSION, FROM, TO, SUBJECT, DATE and,
// with a first argument, DESTINATION). Breadcrumb data has the same shape.
using EntryFields = std::map<std::string, std::string>;

// The entry fields of a mail: the version, the first From, To and Subject
// values (empty when absent, never decoded), DATE from `context`'s point of
// view, and DESTINATION only when `destination` (the first command-line
// argument) is present, even when empty. Cannot fail.
EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination,
                             const DateContext& context);

// The same, with the current time and the process's local zone.
EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination);

// The entry fields with their names in lower case, values unchanged: the
// breadcrumb data.
EntryFields lowerCasedCopy(const EntryFields& fields);

}  // namespace mail
