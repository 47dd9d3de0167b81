// Random identifiers of the reporting client: event IDs (version-4 UUIDs) and
// the trace identity (trace and span IDs) shared by every event of a run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reporting {

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string hexOf(std::string_view bytes);

// A fresh event ID: 16 random bytes with the version-4 and variant bits of a
// UUID, as 32 lower-case hexadecimal digits without dashes.
std::string newEventId();

// A fresh trace ID (16 random bytes) or span ID (8), in hexadecimal.
std::string newTraceId();
std::string newSpanId();

}  // namespace reporting
