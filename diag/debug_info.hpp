// Names code addresses of one ELF file from its own symbol table and DWARF
// data (line tables and function entries, inlined calls included), reading
// only what each address needs: the section headers and the address ranges
// table once, then for an address the one compilation unit and the one line
// program that hold it. Made for the running program's own file, which the
// stack traces name; it reads the file through base::FileSystem's random
// access, never through a mapping, so a file that changes under it cannot bring
// the process down.
//
//   std::optional<DebugInfo> info = DebugInfo::open(files, "/proc/self/exe");
//   std::vector<SourceCall> calls = info->callsAt(address - loadBias);
//   std::string symbol = info->symbolAt(address - loadBias);
//
// Knows DWARF 2 to 5 as gcc and clang write it (32- and 64-bit units, no
// split or supplementary files, no compressed sections) in 64-bit
// little-endian ELF files. Nothing it reads can make it fail: a bad or
// unknown part only leaves the address with less information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.hpp"

namespace diag {

// One call in the chain at a code address.
struct SourceCall {
  std::string
      function;      // the linkage (mangled) name where recorded, else the plain name; may be empty
  std::string file;  // as the line table records it, joined to its directory; empty when unknown
  std::size_t line = 0;  // 0 when unknown
};

class DebugInfo {
 public:
  // Reads the ELF header and section table of the file at `path`, opened
  // through `files` (which need not outlive the result). Returns nullopt when
  // the file cannot be opened or read, is not a regular file, or is not a
  // 64-bit little-endian ELF file.
  static std::optional<DebugInfo> open(const base::FileSystem& files, const std::string& path);

  DebugInfo(DebugInfo&&) noexcept;
  DebugInfo& operator=(DebugInfo&&) noexcept;
  ~DebugInfo();

  // The calls at `address` (as the file's own addresses count, before any load
  // bias), innermost first: each call inlined there, then the function that
  // holds them. The innermost call has the file and line of the address
  // itself; each one further out has the place of the call to the one inside
  // it. Empty when the DWARF data covers no function at the address; a single
  // call without a function name when only the line table covers it.
  std::vector<SourceCall> callsAt(std::uint64_t address);

  // The symbol table's name (mangled) of the function whose extent holds
  // `address`; empty when there is none.
  std::string symbolAt(std::uint64_t address);

 private:
  struct State;
  explicit DebugInfo(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace diag
