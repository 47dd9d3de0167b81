#include "diag/debug_info.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <boost/core/demangle.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace diag {
namespace {

// The line where probeFunction begins.
constexpr std::size_t kProbeLine = __LINE__ + 1;
[[gnu::noinline]] int probeFunction(volatile int* x) {
  asm volatile("");
  return *x * 3 + 1;
}

// This test program's link-time address of `code`.
std::uint64_t fileAddress(const void* code) {
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the program itself comes first
      },
      &bias);
  return reinterpret_cast<std::uintptr_t>(code) - bias;
}

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Offset and size of each .debug_* section of an ELF image held in memory.
std::vector<std::pair<std::size_t, std::size_t>> debugSections(const std::vector<char>& image) {
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  const char* names = image.data() + sections[header.e_shstrndx].sh_offset;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const Elf64_Shdr& section : sections) {
    if (std::string_view(names + section.sh_name).starts_with(".debug_")) {
      found.emplace_back(section.sh_offset, section.sh_size);
    }
  }
  return found;
}

// This program's own file through the real file system, and copies of it,
// whole or damaged, in the in-memory one.
class DebugInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = readAll("/proc/self/exe");
    ASSERT_GT(self_.size(), 4096u);
    probe_ = fileAddress(reinterpret_cast<const void*>(&probeFunction));
  }
  void put(const std::string& path, const std::vector<char>& bytes) {
    files_.files[path] = std::string(bytes.begin(), bytes.end());
  }

  const base::Host host_;
  const base::SystemFileSystem realFiles_{host_};
  base::FakeFileSystem files_;
  std::vector<char> self_;
  std::uint64_t probe_ = 0;
};

TEST_F(DebugInfoTest, NamesAFunctionWithItsFileAndLine) {
  std::optional<DebugInfo> info = DebugInfo::open(realFiles_, "/proc/self/exe");
  ASSERT_TRUE(info.has_value());
  // Somewhere inside the function: its first byte is the start of a line too.
  std::vector<SourceCall> calls = info->callsAt(probe_);
  ASSERT_FALSE(calls.empty());
  const SourceCall& holder = calls.back();
  // Debug information may record only the plain name of a function private to its file.
  EXPECT_NE(boost::core::demangle(holder.function.c_str()).find("probeFunction"),
            std::string::npos);
  EXPECT_TRUE(holder.file.ends_with("/tests/diag/debug_info_test.cpp")) << holder.file;
  EXPECT_GE(holder.line, kProbeLine);
  EXPECT_LE(holder.line, kProbeLine + 3);
  EXPECT_EQ(boost::core::demangle(info->symbolAt(probe_ + 1).c_str()),
            "diag::(anonymous namespace)::probeFunction(int volatile*)");
}

TEST_F(DebugInfoTest, KnowsNothingOutsideTheProgramsCode) {
  std::optional<DebugInfo> info = DebugInfo::open(realFiles_, "/proc/self/exe");
  ASSERT_TRUE(info.has_value());
  for (std::uint64_t address :
       {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, std::uint64_t{1} << 47}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(info->callsAt(address).empty());
    EXPECT_EQ(info->symbolAt(address), "");
  }
}

TEST_F(DebugInfoTest, OpensOnlyElfFiles) {
  put("/d/text", {'h', 'e', 'l', 'l', 'o', '\n'});
  put("/d/empty", {});
  put("/d/header-only", std::vector<char>(self_.begin(), self_.begin() + 64));
  files_.unreadable["/d/locked"] = EACCES;
  const struct {
    const char* name;
    const char* path;
  } kCases[] = {
      {"missing", "/d/missing"},
      {"directory", "/d"},
      {"cannot be opened", "/d/locked"},
      {"text", "/d/text"},
      {"empty", "/d/empty"},
      {"ELF header without its sections", "/d/header-only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DebugInfo::open(files_, c.path).has_value());
  }
  put("/d/copy", self_);
  EXPECT_TRUE(DebugInfo::open(files_, "/d/copy").has_value());
}

// A 128-byte file: an ELF header whose section table (right after it) is one
// empty entry, with no section count in the header nor in that entry. Once
// read as a table of no sections, copied from nowhere.
TEST_F(DebugInfoTest, SectionCountOfZeroOpensNothing) {
  Elf64_Ehdr header;
  std::memcpy(&header, self_.data(), sizeof header);
  header.e_shoff = sizeof header;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  std::vector<char> image(sizeof header + sizeof(Elf64_Shdr), '\0');
  std::memcpy(image.data(), &header, sizeof header);
  ASSERT_EQ(image.size(), 128u);
  put("/d/no-sections", image);
  EXPECT_FALSE(DebugInfo::open(files_, "/d/no-sections").has_value());
}

// Damaged copies of this program: whatever the bytes, a lookup ends and
// answers with what it could read.
TEST_F(DebugInfoTest, DamagedDebugInformationNeverCrashesOrHangs) {
  const std::vector<std::pair<std::size_t, std::size_t>> sections = debugSections(self_);
  ASSERT_FALSE(sections.empty());
  std::mt19937 random(12);
  const struct {
    const char* name;
    int variants;
    void (*damage)(std::vector<char>&, const std::vector<std::pair<std::size_t, std::size_t>>&,
                   std::mt19937&);
  } kCases[] = {
      {"cut short", 2,
       [](std::vector<char>& image, const auto& debug, std::mt19937& r) {
         image.resize(debug.front().first + r() % (image.size() - debug.front().first));
       }},
      {"debug sections all ones", 1,
       [](std::vector<char>& image, const auto& debug, std::mt19937&) {
         for (auto [offset, size] : debug) std::memset(image.data() + offset, 0xff, size);
       }},
      {"debug sections all zeros", 1,
       [](std::vector<char>& image, const auto& debug, std::mt19937&) {
         for (auto [offset, size] : debug) std::memset(image.data() + offset, 0, size);
       }},
      {"random bytes flipped", 6,
       [](std::vector<char>& image, const auto& debug, std::mt19937& r) {
         for (auto [offset, size] : debug) {
           for (int i = 0; i < 64 && size > 0; ++i)
             image[offset + r() % size] = static_cast<char>(r());
         }
       }},
  };
  for (const auto& c : kCases) {
    for (int variant = 0; variant < c.variants; ++variant) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(variant));
      std::vector<char> image = self_;
      c.damage(image, sections, random);
      put("/damaged", image);
      std::optional<DebugInfo> info = DebugInfo::open(files_, "/damaged");
      if (!info) continue;
      for (std::uint64_t address : {probe_, probe_ + 4, probe_ + 4096, probe_ - 4096}) {
        for (const SourceCall& call : info->callsAt(address)) {
          EXPECT_LT(call.function.size(), 70000u);
        }
        info->symbolAt(address);
      }
    }
  }
}

}  // namespace
}  // namespace diag
