// Layering of the settings: the built-in defaults, under the file, under the
// environment, resolved key by key into one tree.
#pragma once

#include "base/host.hpp"
#include "config/tree.hpp"

namespace config {

// Layers the file (nullptr when none was found) over the defaults and under the
// environment, key by key, and returns the resolved tree. The keys are the
// leaves of the file and of the defaults; a file value that is not a table
// replaces every default beneath its key. For each key the first source that
// has a value wins:
//   1. the variable QUILLPOST_<KEY> ("." written "__"), when set and not empty;
//   2. none at all when a variable named after an enclosing table is set and
//      not empty (QUILLPOST_DESTINATIONS hides destinations.*);
//   3. the file, where at each table the longest run of the remaining key parts
//      is tried as one key first, so a quoted key "a.b" stands for a.b;
//   4. the defaults.
// Resolved keys are placed back into tables in sorted order; when one key's
// value stands where another key needs a table, the later key replaces it.
SettingsTable resolveSettings(const SettingsTable& defaults, const SettingsTable* file,
                              const base::Environment& environment);

}  // namespace config
