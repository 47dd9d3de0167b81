#include "diag/stack_frames.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace diag {
namespace {

std::size_t captureLine = 0;

// A library that no system has, in place of libdw.
constexpr const char* kNoLibdw = "libquillpost-no-such-library.so.0";

// Inlined into its caller; the capture still shows it as a call of its own.
[[gnu::always_inline]] inline std::vector<Frame> captureInlined() {
  std::vector<Frame> frames = captureFrames(64);
  captureLine = __LINE__ - 1;
  return frames;
}

TEST(CaptureFrames, NamesInlinedCallsAndTheLinesOfBoth) {
  std::vector<Frame> frames = captureInlined();
  const std::size_t callLine = __LINE__ - 1;
  auto inlined = std::find_if(frames.begin(), frames.end(), [](const Frame& frame) {
    return frame.function.find("captureInlined") != std::string::npos;
  });
  ASSERT_NE(inlined, frames.end());
  ASSERT_NE(inlined + 1, frames.end());
  const Frame& caller = *(inlined + 1);
  const Frame& inner = *inlined;
  EXPECT_NE(
      caller.function.find("CaptureFrames_NamesInlinedCallsAndTheLinesOfBoth_Test::TestBody()"),
      std::string::npos)
      << caller.function;
  EXPECT_EQ(inlined->address, caller.address);
  EXPECT_EQ(inlined->line, captureLine);
  EXPECT_EQ(caller.line, callLine);
  for (const Frame* frame : {&inner, &caller}) {
    EXPECT_TRUE(frame->file.ends_with("/tests/diag/stack_frames_test.cpp")) << frame->file;
    EXPECT_FALSE(frame->module.empty());
  }
}

// Addresses no one can name keep their address; nothing else is lost.
TEST(FramesAt, KeepsWhatItCannotName) {
  int onTheStack = 0;
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&::dladdr), &libc), 0);
  const std::vector<std::uintptr_t> addresses = {
      0, 1, reinterpret_cast<std::uintptr_t>(&onTheStack), ~std::uintptr_t{0},
      reinterpret_cast<std::uintptr_t>(&::dladdr) + 1};
  for (const char* libdw : {kLibdw, kNoLibdw}) {
    SCOPED_TRACE(libdw);
    std::vector<Frame> frames = framesAt(addresses, {}, libdw);
    ASSERT_EQ(frames.size(), addresses.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].address, addresses[i]);
      // The C library's debug file, where installed, is not read.
      EXPECT_EQ(frames[i].file, "");
    }
    EXPECT_EQ(frames[0].module, "");
    EXPECT_EQ(frames[4].module, libc.dli_fname);
    EXPECT_EQ(frames[4].function, "dladdr");
  }
}

// The line that opens namedFunction. Its first address belongs to that line
// in an unoptimised build (the prologue) and to the next one, its first
// statement, in an optimised one.
constexpr std::size_t kNamedLine = __LINE__ + 1;
[[gnu::noinline]] void* namedFunction() {
  void* returnAddress = __builtin_return_address(0);
  asm volatile("" ::"r"(returnAddress));
  return returnAddress;
}

// Without libdw the symbols the dynamic loader knows still name frames in
// shared libraries, and the program's frames keep their module and address.
TEST(FramesAt, WithoutLibdwNamesFramesFromTheDynamicSymbols) {
  const std::vector<std::uintptr_t> addresses = {
      reinterpret_cast<std::uintptr_t>(&namedFunction) + 1,
      reinterpret_cast<std::uintptr_t>(&::dladdr) + 1};
  const std::vector<Frame> named = framesAt(addresses, {}, kLibdw);
  const std::vector<Frame> unnamed = framesAt(addresses, {}, kNoLibdw);
  ASSERT_EQ(named.size(), 2u);
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(named[0].function, "diag::(anonymous namespace)::namedFunction()");
  EXPECT_TRUE(named[0].file.ends_with("/tests/diag/stack_frames_test.cpp")) << named[0].file;
  EXPECT_GE(named[0].line, kNamedLine);
  EXPECT_LE(named[0].line, kNamedLine + 1);
  EXPECT_EQ(unnamed[0].function, "");
  EXPECT_EQ(unnamed[0].file, "");
  EXPECT_EQ(unnamed[0].module, named[0].module);
  EXPECT_FALSE(unnamed[0].module.empty());
  for (const std::vector<Frame>* frames : {&named, &unnamed}) {
    EXPECT_EQ((*frames)[1].function, "dladdr");
    EXPECT_EQ((*frames)[1].file, "");
  }
}

TEST(FormatFrames, OneNumberedLinePerFrame) {
  std::vector<Frame> frames(11);
  frames[0] = {
      .function = "f()", .module = "/bin/p", .file = "/src/a.cpp", .line = 12, .address = 0x10};
  frames[1] = {.function = "g()", .module = "/lib/l.so", .file = "", .line = 0, .address = 0x20};
  frames[2] = {.function = "", .module = "/lib/l.so", .file = "", .line = 0, .address = 0x2a};
  frames[3] = {.function = "h()", .module = "", .file = "/src/b.cpp", .line = 0, .address = 0x30};
  frames[10] = {
      .function = "main", .module = "/bin/p", .file = "/src/m.cpp", .line = 7, .address = 0x40};
  const std::string text = formatFrames(frames);
  EXPECT_TRUE(
      text.starts_with(" 0# f() at /src/a.cpp:12\n"
                       " 1# g() in /lib/l.so\n"
                       " 2# 0x2a in /lib/l.so\n"
                       " 3# h()\n"
                       " 4# 0x0\n"))
      << text;
  EXPECT_TRUE(text.ends_with(" 9# 0x0\n10# main at /src/m.cpp:7\n")) << text;
}

}  // namespace
}  // namespace diag
