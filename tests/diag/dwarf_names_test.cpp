#include "diag/dwarf_names.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace diag {
namespace {

// What a fixture program printed (tests/diag/dwarf_fixture.cpp).
struct FixtureRun {
  int status = -1;
  std::size_t innerLine = 0;
  std::size_t callLine = 0;
  std::vector<SourceCall> calls;
};

FixtureRun runFixture(const std::string& path) {
  FixtureRun run;
  FILE* pipe = ::popen(path.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  run.status = ::pclose(pipe);
  std::istringstream lines(output);
  std::string word;
  lines >> word >> run.innerLine >> word >> run.callLine;
  lines.ignore(1);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    SourceCall call;
    std::string number;
    std::getline(fields, call.function, '\t');
    std::getline(fields, call.file, '\t');
    std::getline(fields, number);
    call.line = std::stoul(number);
    run.calls.push_back(std::move(call));
  }
  return run;
}

// Each form of debug information names the inlined call with the line inside
// it, and the function holding it with the line of the call.
TEST(DwarfNames, NamesEachFormOfDebugInformation) {
  const struct {
    const char* name;  // the fixture program, built as tests/diag/CMakeLists.txt says
  } kCases[] = {
      {"dwarf_fixture_dwarf4"},        {"dwarf_fixture_dwarf5"}, {"dwarf_fixture_dwarf64"},
      {"dwarf_fixture_no_aranges"},    {"dwarf_fixture_dwz"},    {"dwarf_fixture_debuglink"},
      {"dwarf_fixture_debuglink_dwz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FixtureRun run = runFixture(std::string(QUILLPOST_FIXTURE_DIR "/") + c.name);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0].function, "_ZN7fixture12inlinedProbeEv");
    EXPECT_EQ(run.calls[0].line, run.innerLine);
    EXPECT_EQ(run.calls[1].function, "_ZN7fixture5probeEv");
    EXPECT_EQ(run.calls[1].line, run.callLine);
    for (const SourceCall& call : run.calls) {
      EXPECT_TRUE(call.file.ends_with("/tests/diag/dwarf_fixture.cpp")) << call.file;
    }
  }
}

TEST(DwarfNames, OpensOnlyALibraryWithEveryFunction) {
  EXPECT_TRUE(DwarfNames::open().has_value());
  EXPECT_FALSE(DwarfNames::open("libquillpost-no-such-library.so.0").has_value());
  // A library that loads but is not libdw.
  EXPECT_FALSE(DwarfNames::open("libz.so.1").has_value());
}

}  // namespace
}  // namespace diag
