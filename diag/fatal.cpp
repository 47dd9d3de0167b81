#include "diag/fatal.hpp"

#include <unistd.h>

#include <string_view>

#include "diag/logline.hpp"
#include "diag/stack_frames.hpp"

namespace diag {
namespace {

// Return addresses taken for the trace, the capture's own calls included.
constexpr std::size_t kTraceDepth = 128;

}  // namespace

std::string formatFatalStop(std::string_view message, std::string_view trace) {
  std::string out = "panic: ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += '\t';
  }
  out += "\n\n";
  out.append(trace);
  return out;
}

void fatalStop(const base::Failure& failure) {
  // The trace starts here: the capture's own calls are no part of it. Its
  // frames are named from the symbol table alone: reading the DWARF lines
  // would cost this short run a third of its time again.
  constexpr std::string_view kCapture[] = {"diag::captureFrames("};
  std::string text = formatFatalStop(
      failure.message(),
      formatFrames(captureFrames(kTraceDepth, kCapture, kLibdw, SourceLines::kSkip)));
  writeAll(STDERR_FILENO, text);
  ::_exit(2);
}

}  // namespace diag
