#include "diag/dwarf_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace diag {
namespace {

// What a fixture program printed (tests/diag/dwarf_fixture.cpp).
struct FixtureRun {
  int status = -1;
  std::size_t innerLine = 0;
  std::size_t callLine = 0;
  std::string symbol;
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
  lines >> word >> run.innerLine >> word >> run.callLine >> word >> run.symbol;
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
    const char* name;      // the fixture program, built as tests/diag/CMakeLists.txt says
    const char* argument;  // its command line's argument, if any
  } kCases[] = {
      {"dwarf_fixture_dwarf4", ""},
      {"dwarf_fixture_dwarf5", ""},
      {"dwarf_fixture_dwarf64", ""},
      {"dwarf_fixture_no_aranges", ""},
      {"dwarf_fixture_dwz", ""},
      {"dwarf_fixture_debuglink", ""},
      {"dwarf_fixture_debuglink_dwz", ""},
      {"dwarf_fixture_build_id", " " QUILLPOST_FIXTURE_DIR "/debug"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FixtureRun run = runFixture(std::string(QUILLPOST_FIXTURE_DIR "/") + c.name + c.argument);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.symbol, "_ZN7fixture5probeEv");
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

// The bytes of `value` in this machine's order, `size` of them.
void append(std::vector<unsigned char>& bytes, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// One .debug_aranges set for unit `unit`: the ranges [start, start + size).
std::vector<unsigned char> rangeSet(std::uint64_t unit,
                                    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                                    bool wide = false, std::size_t addressSize = 8) {
  std::vector<unsigned char> body;
  append(body, 2, 2);
  append(body, unit, wide ? 8 : 4);
  body.push_back(static_cast<unsigned char>(addressSize));
  body.push_back(0);
  const std::size_t header = wide ? 12 : 4;
  while ((header + body.size()) % (2 * addressSize) != 0) body.push_back(0);
  ranges.emplace_back(0, 0);
  for (const auto& [start, size] : ranges) {
    append(body, start, addressSize);
    append(body, size, addressSize);
  }
  std::vector<unsigned char> set;
  if (wide) append(set, 0xffffffff, 4);
  append(set, body.size(), wide ? 8 : 4);
  set.insert(set.end(), body.begin(), body.end());
  return set;
}

std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(UnitOffsetInRanges, FindsTheSetHoldingTheAddress) {
  const std::vector<unsigned char> table =
      joined({rangeSet(0x100, {{0x1000, 0x10}}), rangeSet(0x200, {{0x2000, 0x20}, {0x3000, 8}}),
              rangeSet(0x300, {{0x4000, 0x10}}, /*wide=*/true),
              rangeSet(0x400, {{0x5000, 0x10}}, false, /*addressSize=*/4)});
  std::vector<unsigned char> truncated = rangeSet(0x100, {{0x1000, 0x10}});
  truncated.resize(truncated.size() - 20);
  std::vector<unsigned char> tooLong = rangeSet(0x100, {{0x1000, 0x10}});
  tooLong[0] = 0xfe;
  const std::vector<unsigned char> otherSizes =
      joined({rangeSet(0x100, {{0x1000, 0x10}}, false, /*addressSize=*/2),
              rangeSet(0x200, {{0x1000, 0x10}})});
  // A set as short as its header allows: the padding before its first pair
  // would end beyond it (and beyond the section).
  const std::vector<unsigned char> headerOnly = {8, 0, 0, 0, 2, 0, 0, 1, 0, 0, 8, 0};
  const struct {
    const char* name;
    const std::vector<unsigned char>& ranges;
    std::uint64_t pc;
    std::optional<std::uint64_t> unit;
  } kCases[] = {
      {"first set", table, 0x1000, 0x100},
      {"last byte of a range", table, 0x100f, 0x100},
      {"just past a range", table, 0x1010, std::nullopt},
      {"second range of a set", table, 0x3007, 0x200},
      {"64-bit set", table, 0x4004, 0x300},
      {"4-byte addresses", table, 0x5000, 0x400},
      {"no range", table, 0x6000, std::nullopt},
      {"empty", {}, 0x1000, std::nullopt},
      {"truncated set", truncated, 0x1000, std::nullopt},
      {"set longer than the section", tooLong, 0x1000, std::nullopt},
      {"set of another address size skipped", otherSizes, 0x1000, 0x200},
      {"set without room for a pair", headerOnly, 0, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unitOffsetInRanges(c.ranges, c.pc), c.unit);
  }
}

// Every cut of a table and every byte changed: never a read outside it (which
// the sanitizer builds would report), and an answer only from what it holds.
TEST(UnitOffsetInRanges, DamagedTablesAreReadWithinTheirBounds) {
  const std::vector<unsigned char> table =
      joined({rangeSet(0x100, {{0x1000, 0x10}}), rangeSet(0x200, {{0x2000, 0x20}}, true)});
  for (std::size_t size = 0; size <= table.size(); ++size) {
    std::vector<unsigned char> cut(table.begin(), table.begin() + static_cast<long>(size));
    const std::optional<std::uint64_t> unit = unitOffsetInRanges(cut, 0x2000);
    EXPECT_TRUE(!unit || *unit == 0x200) << size;
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (unsigned char value : {0x00, 0x07, 0x80, 0xff}) {
      std::vector<unsigned char> damaged = table;
      damaged[i] = value;
      (void)unitOffsetInRanges(damaged, 0x2000);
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
