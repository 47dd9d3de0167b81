// Stack traces of the running program, for the fatal stop and the reporting
// client: the return addresses on the calling thread's stack, each named with
// the calls inlined there as frames of their own. Frames in the program's own
// file are named from its symbol table and DWARF data, read with libdw
// (diag/dwarf_names.hpp) only for the captured addresses; frames in shared
// libraries, and all frames where libdw cannot be loaded, from the symbols the
// dynamic loader knows (dladdr), without files and lines.
//
//   std::vector<Frame> frames = captureFrames(128);
//   std::string text = formatFrames(frames);  // " 0# f() at /src/a.cpp:12\n..."
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/dwarf_names.hpp"

namespace diag {

// Whether a frame of the program's own code gets its source file and line,
// and its inlined calls, from the DWARF data (kRead), or only its function's
// name from the symbol table (kSkip: some milliseconds less, for the fatal
// stop, whose trace a person reads).
enum class SourceLines { kRead, kSkip };

struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string module;    // path of the executable or library holding the code
  std::string file;      // source file as the debug information records it
  std::size_t line = 0;  // 0 when unknown
  std::uintptr_t address = 0;
};

// The calling thread's stack, innermost call first, from at most `maxDepth`
// return addresses (the capture's own calls included): see framesAt. Empty
// when the stack cannot be read.
std::vector<Frame> captureFrames(std::size_t maxDepth,
                                 std::span<const std::string_view> ownCalls = {},
                                 const char* libdw = kLibdw,
                                 SourceLines lines = SourceLines::kRead);

// The frames at `returnAddresses` of this process, innermost first. Each
// address gives the calls inlined there, innermost first, then the function
// that holds them, all with that address; the holding function has its full
// name from the symbol table. An address that cannot be named is a frame with
// only its module (when known) and address. The capture's own calls are left
// out before any debug information is read for them: every address up to and
// including the outermost one whose function's symbol-table name (demangled)
// begins with one of `ownCalls`. `libdw` is the library loaded to read the
// files (tests name one that cannot be loaded). With SourceLines::kSkip, a
// frame of the program's own code is its function from the symbol table,
// without file, line or inlined calls. Never fails.
std::vector<Frame> framesAt(const std::vector<std::uintptr_t>& returnAddresses,
                            std::span<const std::string_view> ownCalls = {},
                            const char* libdw = kLibdw, SourceLines lines = SourceLines::kRead);

// One line per frame, numbered from 0 and right-aligned to two places, as
// Boost.Stacktrace prints them: " 3# function at file:line", or " 3# function
// in module" without a file and line, with the address in hexadecimal for a
// function without a name.
std::string formatFrames(const std::vector<Frame>& innermostFirst);

}  // namespace diag
