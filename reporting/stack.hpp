// Stack traces of the reporting client: the calls that led to a capture, as
// the stack trace interface of Sentry's event payload, with source lines for
// the program's own frames.
//
//   std::vector<Frame> frames = callerFrames(captureReportFrames());
//   nlohmann::json trace = stacktraceJson(frames, programSourceTree(), files);
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file_system.hpp"
#include "diag/stack_frames.hpp"

namespace reporting {

// The most frames a stack trace keeps (the innermost ones).
inline constexpr std::size_t kMaxFrames = 100;
// Source lines kept before and after a frame's own line.
inline constexpr std::size_t kContextLines = 5;
// Source lines are never looked for further than this into a file: whatever
// lies at a source path (a file of gigabytes, one endless line) must not hold
// up the report.
inline constexpr std::size_t kMaxSourceBytes = 4 << 20;

using Frame = diag::Frame;

// The calling thread's stack for a report, innermost call first
// (diag::captureFrames), from the caller of the reporting client on:
// functions, files and lines from the debug information, read only for those
// addresses; a call
// inlined by the compiler is a frame of its own, at its caller's address.
// Empty when the stack cannot be read.
std::vector<Frame> captureReportFrames();

// The frames a report shows, oldest first: `innermostFirst` without the calls
// inside the reporting client (every frame up to and including its outermost
// one) and without the C runtime's start-up frames (those outside main, and
// _start and __libc_start*), cut to the kMaxFrames innermost.
std::vector<Frame> callerFrames(std::vector<Frame> innermostFirst);

// Where the program's own source lives, for telling its frames apart.
struct SourceTree {
  std::string root;          // frames of files under it are the program's own
  std::string excludedRoot;  // ...unless under this one (the build tree)
};

// The program's source tree as the build recorded it.
SourceTree programSourceTree();

// True when `file` is the program's own source according to `tree`.
bool isInApp(const std::string& file, const SourceTree& tree);

// The stack trace interface for `oldestFirst`: {"frames": [...]}, each frame
// with function, module, package, abs_path, filename, lineno, in_app and
// instruction_addr as far as known, and for the program's own frames up to
// kContextLines lines of source around the line (pre_context, context_line,
// post_context) when the source file can be found through `files`: at its
// recorded path, else at the first shorter path, made by dropping leading
// directories one at a time, that names a regular file relative to the working
// directory. Of a source file only the first kMaxSourceBytes are read. Never
// fails: what cannot be read is left out.
nlohmann::json stacktraceJson(const std::vector<Frame>& oldestFirst, const SourceTree& tree,
                              const base::FileSystem& files);

// callerFrames(captureReportFrames()) as a stack trace interface, or null
// when no frame is left.
nlohmann::json currentStacktrace(const SourceTree& tree, const base::FileSystem& files);

}  // namespace reporting
