#include "reporting/stack.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace {

reporting::Frame named(std::string function) {
  reporting::Frame frame;
  frame.function = std::move(function);
  return frame;
}

std::vector<std::string> functionsOf(const std::vector<reporting::Frame>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(frame.function);
  return names;
}

TEST(CallerFrames, DropsClientAndStartupFramesAndTurnsOldestFirst) {
  const struct {
    const char* name;
    std::vector<std::string> innermostFirst;
    std::vector<std::string> oldestFirst;
  } kCases[] = {
      {"capture from the run",
       {"boost::stacktrace::basic_stacktrace<std::allocator<boost::stacktrace::frame> "
        ">::init(unsigned long, unsigned long)",
        "reporting::captureReportFrames()",
        "reporting::currentStacktrace(reporting::SourceTree const&, base::FileSystem const&)",
        "reporting::Client::recover(std::optional<...> const&)",
        "reporting::recover(std::optional<...> const&)", "main", "__libc_start_call_main",
        "__libc_start_main_impl", "_start"},
       {"main"}},
      {"library frames between client frames belong to the client",
       {"reporting::captureReportFrames()", "std::_Function_handler<...>::_M_invoke(...)",
        "reporting::Client::captureMessage(std::basic_string_view<char>)",
        "(anonymous namespace)::deliverMail(std::string const&)", "main"},
       {"main", "(anonymous namespace)::deliverMail(std::string const&)"}},
      {"no client frame resolved", {"", "caller()", "main", "_start"}, {"main", "caller()", ""}},
      {"nothing but the client", {"reporting::captureReportFrames()", "_start"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<reporting::Frame> frames;
    for (const auto& name : c.innermostFirst) frames.push_back(named(name));
    EXPECT_EQ(functionsOf(reporting::callerFrames(frames)), c.oldestFirst);
  }
}

TEST(CallerFrames, KeepsTheHundredInnermost) {
  std::vector<reporting::Frame> frames = {named("reporting::captureReportFrames()")};
  for (int depth = 0; depth < 150; ++depth) frames.push_back(named("f" + std::to_string(depth)));
  std::vector<reporting::Frame> kept = reporting::callerFrames(frames);
  ASSERT_EQ(kept.size(), reporting::kMaxFrames);
  EXPECT_EQ(kept.front().function, "f99");
  EXPECT_EQ(kept.back().function, "f0");
}

TEST(IsInApp, OnlyTheSourceTreeOutsideTheBuildTree) {
  const reporting::SourceTree tree{.root = "/src/quillpost",
                                   .excludedRoot = "/src/quillpost/build"};
  const struct {
    const char* file;
    bool inApp;
  } kCases[] = {
      {"/src/quillpost/cmd/quillpost/main.cpp", true},
      {"/src/quillpost/build/cmd/quillpost/version_record.cpp", false},
      {"/src/quillpost/build-asan/x.cpp", true},
      {"/src/quillpost-other/main.cpp", false},
      {"/usr/include/c++/12/bits/std_function.h", false},
      {"/src/quillpost", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(reporting::isInApp(c.file, tree), c.inApp);
  }
}

// A frame of `file` at `line`, with its source looked for through `files`.
nlohmann::json frameFor(const base::FileSystem& files, const std::string& file, std::size_t line,
                        const std::string& root) {
  reporting::Frame frame;
  frame.function = "f()";
  frame.module = "/usr/bin/quillpost";
  frame.file = file;
  frame.line = line;
  frame.address = 0x1234;
  const reporting::SourceTree tree{.root = root, .excludedRoot = ""};
  return reporting::stacktraceJson({frame}, tree, files)["frames"][0];
}

// A source file of twenty lines (the third with CR LF) below the working
// directory /work.
class SourceContext : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.cwd = "/work";
    std::string& unit = files_.files["/work/src/sub/unit.cpp"];
    for (int line = 1; line <= 20; ++line) {
      unit += "line " + std::to_string(line) + (line == 3 ? "\r\n" : "\n");
    }
  }

  nlohmann::json frameFor(const std::string& file, std::size_t line, const std::string& root) {
    return ::frameFor(files_, file, line, root);
  }

  base::FakeFileSystem files_;
};

TEST_F(SourceContext, GivesFiveLinesEachSideWhereThereAreAny) {
  const std::string file = "/work/src/sub/unit.cpp";
  const struct {
    std::size_t line;
    std::vector<std::string> pre;
    std::string at;
    std::vector<std::string> post;
  } kCases[] = {
      {10,
       {"line 5", "line 6", "line 7", "line 8", "line 9"},
       "line 10",
       {"line 11", "line 12", "line 13", "line 14", "line 15"}},
      {2, {"line 1"}, "line 2", {"line 3", "line 4", "line 5", "line 6", "line 7"}},
      {20, {"line 15", "line 16", "line 17", "line 18", "line 19"}, "line 20", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    nlohmann::json frame = frameFor(file, c.line, "/work");
    EXPECT_EQ(frame["in_app"], true);
    EXPECT_EQ(frame["pre_context"], c.pre);
    EXPECT_EQ(frame["context_line"], c.at);
    EXPECT_EQ(frame["post_context"], c.post);
  }
}

TEST_F(SourceContext, FindsTheFileByDroppingLeadingDirectories) {
  nlohmann::json frame = frameFor("/build/host/src/sub/unit.cpp", 4, "/build/host");
  EXPECT_EQ(frame["context_line"], "line 4");
  EXPECT_EQ(frame["abs_path"], "/build/host/src/sub/unit.cpp");
  EXPECT_EQ(frame["filename"], "/build/host/src/sub/unit.cpp");
  EXPECT_EQ(frame["lineno"], 4);
  EXPECT_EQ(frame["function"], "f()");
  EXPECT_EQ(frame["module"], "/usr/bin/quillpost");
  EXPECT_EQ(frame["instruction_addr"], "0x1234");
}

TEST_F(SourceContext, LeavesItOutWhenItCannotOrMustNot) {
  files_.unreadable["/work/src/sub/locked.cpp"] = EACCES;
  const struct {
    const char* name;
    std::string file;
    std::size_t line;
    std::string root;
  } kCases[] = {
      {"not the program's own", "/work/src/sub/unit.cpp", 4, "/elsewhere"},
      {"line beyond the file", "/work/src/sub/unit.cpp", 21, "/work"},
      {"line unknown", "/work/src/sub/unit.cpp", 0, "/work"},
      {"file nowhere", "/build/host/src/sub/gone.cpp", 4, "/build/host"},
      {"a directory", "/work/src/sub", 1, "/work"},
      {"a file that cannot be opened", "/work/src/sub/locked.cpp", 1, "/work"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json frame = frameFor(c.file, c.line, c.root);
    EXPECT_FALSE(frame.contains("context_line"));
    EXPECT_FALSE(frame.contains("pre_context"));
    EXPECT_FALSE(frame.contains("post_context"));
  }
}

// A source path may hold anything: a file of gigabytes (here a sparse one
// with twenty lines, then zeros without a line end) is read only as far as
// kMaxSourceBytes, and a FIFO without a writer is not waited for. Real files:
// these are the operating system's.
TEST(SourceContextOnDisk, ReadsOnlyAsFarAsTheLimit) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quillpost-stack-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  const std::filesystem::path huge = base / "huge.cpp";
  {
    std::ofstream out(huge, std::ios::binary);
    for (int line = 1; line <= 20; ++line) out << "line " << line << "\n";
  }
  std::filesystem::resize_file(huge, std::uintmax_t{3} << 30);
  const std::filesystem::path fifo = base / "fifo.cpp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const base::Host host;
  const base::SystemFileSystem files(host);

  nlohmann::json near = frameFor(files, huge.string(), 10, base.string());
  EXPECT_EQ(near["context_line"], "line 10");
  EXPECT_EQ(near["post_context"].size(), 5u);
  // Beyond the twenty lines, with 64 MiB of address space to spare: reading
  // the gigabytes would run out of memory.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto withLittleMemory = [&] {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (64 << 20);
    limit.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    nlohmann::json beyond = frameFor(files, huge.string(), 30, base.string());
    std::_Exit(beyond.contains("context_line") ? 1 : 0);
  };
  EXPECT_EXIT(withLittleMemory(), ::testing::ExitedWithCode(0), "");
#endif
  nlohmann::json blocked = frameFor(files, fifo.string(), 1, base.string());
  EXPECT_FALSE(blocked.contains("context_line"));
  std::filesystem::remove_all(base);
}

// The program's own debug information and sources.
const base::FileSystem& programFiles() {
  static const base::Host host;
  static const base::SystemFileSystem files(host);
  return files;
}

const reporting::SourceTree kProgramTree = reporting::programSourceTree();

// The capture itself, through the debug information of this test program.
TEST(CurrentStacktrace, EndsInTheCallerWithItsSourceLine) {
  nlohmann::json trace =
      reporting::currentStacktrace(kProgramTree, programFiles());  // capture here
  ASSERT_TRUE(trace.is_object());
  const nlohmann::json& frames = trace["frames"];
  ASSERT_FALSE(frames.empty());
  const nlohmann::json& last = frames.back();
  EXPECT_NE(last["function"].get<std::string>().find(
                "CurrentStacktrace_EndsInTheCallerWithItsSourceLine"),
            std::string::npos);
  EXPECT_TRUE(last["abs_path"].get<std::string>().ends_with("/tests/reporting/stack_test.cpp"));
  EXPECT_EQ(last["in_app"], true);
  EXPECT_NE(last["context_line"].get<std::string>().find("// capture here"), std::string::npos);
  EXPECT_EQ(last["pre_context"].size(), 5u);
  EXPECT_EQ(last["post_context"].size(), 5u);
  EXPECT_FALSE(last["module"].get<std::string>().empty());
  for (const auto& frame : frames) {
    const std::string function = frame.value("function", "");
    EXPECT_FALSE(function.starts_with("reporting::")) << function;
    EXPECT_FALSE(function.starts_with("__libc_start")) << function;
  }
}

// Inlined into its caller; the trace still shows it as a call of its own.
[[gnu::always_inline]] inline nlohmann::json captureInlined() {
  return reporting::currentStacktrace(kProgramTree, programFiles());  // inlined capture
}

TEST(CurrentStacktrace, ShowsInlinedCallsAsFrames) {
  nlohmann::json trace = captureInlined();  // the inlined call
  ASSERT_TRUE(trace.is_object());
  const nlohmann::json& frames = trace["frames"];
  ASSERT_GE(frames.size(), 2u);
  const nlohmann::json& inlined = frames[frames.size() - 1];
  const nlohmann::json& caller = frames[frames.size() - 2];
  EXPECT_NE(inlined["function"].get<std::string>().find("captureInlined"), std::string::npos);
  EXPECT_NE(inlined["context_line"].get<std::string>().find("// inlined capture"),
            std::string::npos);
  EXPECT_NE(caller["context_line"].get<std::string>().find("// the inlined call"),
            std::string::npos);
  EXPECT_EQ(inlined["instruction_addr"], caller["instruction_addr"]);
}

}  // namespace
