// The descriptive contexts of an event: "device" (processor architecture and
// logical processors), "os" and "runtime" (the C++ run time and a few counters
// of this process at capture).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace reporting {

// The processor architecture in the names Sentry shows ("amd64" on x86-64).
std::string_view architectureName();

// The "device" context: arch and processor_count.
nlohmann::json deviceContext(unsigned logicalProcessors);

// The "os" context: name "linux".
nlohmann::json osContext();

// The "runtime" context: name, version and raw_description of the C++ run time,
// and the counters threads and resident_memory_bytes taken from `procStatus`
// (the text of /proc/self/status), each left out when it cannot be read.
nlohmann::json runtimeContext(std::string_view procStatus);

// The text of /proc/self/status, or "" when it cannot be read.
std::string readProcessStatus();

}  // namespace reporting
