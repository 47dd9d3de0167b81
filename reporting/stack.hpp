// Stack traces of the reporting client: the calls that led to a capture, as
// the stack trace interface of Sentry's event payload, with source lines for
// the program's own frames.
//
//   std::vector<Frame> frames = callerFrames(captureFrames());
//   nlohmann::json trace = stacktraceJson(frames, programSourceTree());
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diag/stack_frames.hpp"

namespace reporting {

// The most frames a stack trace keeps (the innermost ones).
inline constexpr std::size_t kMaxFrames = 100;
// Source lines kept before and after a frame's own line.
inline constexpr std::size_t kContextLines = 5;

using Frame = diag::Frame;

// The calling thread's stack, innermost call first (diag::captureFrames),
// from the caller of the reporting client on: functions, files and lines of
// the program's own code from its debug information, read only for those
// addresses; a call inlined by the compiler is a frame of its own, at its
// caller's address. Empty when the stack cannot be read.
std::vector<Frame> captureFrames();

// The frames a report shows, oldest first: `innermostFirst` without the calls
// inside the reporting client (every frame up to and including its outermost
// one) and without the C runtime's start-up frames (those outside main, and
// _start and __libc_start*), cut to the kMaxFrames innermost.
std::vector<Frame> callerFrames(std::vector<Frame> innermostFirst);

// Where the program's own source lives, for telling its frames apart and for
// finding their source lines.
struct SourceTree {
  std::string root;                  // frames of files under it are the program's own
  std::string excludedRoot;          // ...unless under this one (the build tree)
  std::filesystem::path lookupBase;  // relative source paths are tried from here
};

// The program's source tree as the build recorded it, relative lookups from
// the working directory.
SourceTree programSourceTree();

// True when `file` is the program's own source according to `tree`.
bool isInApp(const std::string& file, const SourceTree& tree);

// The stack trace interface for `oldestFirst`: {"frames": [...]}, each frame
// with function, module, package, abs_path, filename, lineno, in_app and
// instruction_addr as far as known, and for the program's own frames up to
// kContextLines lines of source around the line (pre_context, context_line,
// post_context) when the source file can be found: at its recorded path, else
// at the first shorter path, made by dropping leading directories one at a
// time, that exists under tree.lookupBase. Never fails: what cannot be read is
// left out.
nlohmann::json stacktraceJson(const std::vector<Frame>& oldestFirst, const SourceTree& tree);

// callerFrames(captureFrames()) as a stack trace interface, or null when no
// frame is left.
nlohmann::json currentStacktrace(const SourceTree& tree);

}  // namespace reporting
