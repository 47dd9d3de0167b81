// Random bytes for identifiers: event, trace and span IDs, and the names of
// large journal entry files. They only need to differ, not to be secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// `count` bytes from the kernel's random source. Never fails: should the
// kernel refuse, the bytes come from std::random_device, and failing that from
// a generator seeded with the clocks and the process ID.
std::string randomBytes(std::size_t count);

// A random unsigned 32-bit number, from randomBytes.
std::uint32_t randomNumber();

}  // namespace base
