// The standard descriptors as a caller may leave them: closed, or leading to
// a reader that went away or a file that may not grow.
#pragma once

namespace diag {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that a
// closed standard input reads as empty and no socket or file opened later can
// take one of those numbers. Call first thing in main.
void ensureStandardDescriptors();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe nobody reads or past
// the file size limit (RLIMIT_FSIZE) fails with EPIPE or EFBIG instead of
// ending the process before its failures are reported.
void ignoreFailedWriteSignals();

}  // namespace diag
