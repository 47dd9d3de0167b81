// Names code addresses of the running program's own file from its symbol
// table and DWARF data, through elfutils' libdw. libdw is loaded at
// run time (dlopen of "libdw.so.1") when frames are first named, not at program
// start: linking it would cost every run its start-up time, and most runs name
// no frame.
//
//   std::optional<DwarfNames> names = DwarfNames::open();
//   std::string symbol = names->symbolAt(address);
//   std::vector<SourceCall> calls = names->callsAt(address);
//
// The file is read through /proc/self/exe, the one that runs even when its
// path has been replaced since; its debug information is read from the file
// itself or, when it has none, from a separate debug file that its build ID
// names under /usr/lib/debug/.build-id/ or that its .gnu_debuglink names.
// libdw reads DWARF 2 to 5, 32- and 64-bit units and dwz-compressed data;
// the unit that holds an address is looked up here (unitOffsetInRanges),
// since libdw would first read the header of every unit. Shared libraries are
// left to the dynamic loader's symbols: their debug files (libc6-dbg and the
// like), where installed, are large compressed files that would cost more
// than the rest of the run.
// Nothing it reads can make it fail: a bad or missing part only leaves the
// address with less information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace diag {

// The library loaded to name frames.
inline constexpr const char* kLibdw = "libdw.so.1";

// One call in the chain at a code address.
struct SourceCall {
  std::string
      function;      // the linkage (mangled) name where recorded, else the plain name; may be empty
  std::string file;  // as the line table records it, joined to its directory; empty when unknown
  std::size_t line = 0;  // 0 when unknown
};

class DwarfNames {
 public:
  // A naming session over the program's own file, looking for a separate
  // debug file under `debugDirectories` (libdw's list, separated by colons;
  // nullptr for its own, ":.debug:/usr/lib/debug"). Returns nullopt when
  // `library` (libdw) cannot be loaded or lacks one of the functions used.
  // The library, once loaded, stays loaded.
  static std::optional<DwarfNames> open(const char* library = kLibdw,
                                        const char* debugDirectories = nullptr);

  DwarfNames(DwarfNames&&) noexcept;
  DwarfNames& operator=(DwarfNames&&) noexcept;
  ~DwarfNames();

  // The symbol table's name (mangled) of the function whose extent holds
  // `address` (as this process runs it); empty when there is none or the
  // address is outside the program's own file. Reads no DWARF data.
  std::string symbolAt(std::uintptr_t address);

  // The calls at `address` (as this process runs it), innermost first: each
  // call inlined there, then the function that holds them. The innermost call
  // has the file and line of the address itself; each one further out has the
  // place of the call to the one inside it. Empty when the DWARF data covers
  // no function at the address (or the address is outside the program's own
  // file); a single call without a function name when only the line table
  // covers it.
  std::vector<SourceCall> callsAt(std::uintptr_t address);

 private:
  struct State;
  explicit DwarfNames(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The .debug_info offset of the unit that `ranges` (the bytes of a
// .debug_aranges section in this machine's byte order) gives for the address
// `pc`; nullopt when none does. Reads nothing outside `ranges`: a set that
// cannot be read ends the search, and one with addresses of a size other than
// 4 or 8 bytes, or with segments, is skipped.
std::optional<std::uint64_t> unitOffsetInRanges(std::span<const unsigned char> ranges,
                                                std::uint64_t pc);

}  // namespace diag
