// Journal entries in the journal's native record form: the bytes that one
// submission to the journal carries, built in memory before anything is sent.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace journal {

// The type name of buildEntry's failures.
inline constexpr std::string_view kEntryErrorType = "journal::EntryError";

// True when `name` may name a field that quillpost submits: non-empty, only
// A-Z, 0-9 and '_', not beginning with '_'.
[[nodiscard]] bool isValidFieldName(std::string_view name);

// The whole entry as one buffer: PRIORITY=`priority` first, MESSAGE=`message`
// second, then each of `fields` once (in the map's order). Values pass byte for
// byte. Fails with "invalid journal priority N" when `priority` is outside the
// syslog range 0..7, "invalid journal field name: NAME" when a name of `fields`
// breaks the name rule, and "build journal entry: cannot allocate memory" when
// the buffer cannot be allocated.
[[nodiscard]] base::Result<std::string> buildEntry(
    std::string_view message, int priority, const std::map<std::string, std::string>& fields);

}  // namespace journal
