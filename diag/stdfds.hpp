// Standard descriptors that a caller left closed.
#pragma once

namespace diag {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that a
// closed standard input reads as empty and no socket or file opened later can
// take one of those numbers. Call first thing in main.
void ensureStandardDescriptors();

}  // namespace diag
