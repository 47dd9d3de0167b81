// A program that names one address of its own code with diag::DwarfNames and
// prints what it found, built once for each form its debug information can
// take (tests/diag/CMakeLists.txt); dwarf_names_test runs each build. Prints
// "inner LINE" and "call LINE" (the lines the names should give), "symbol
// NAME" (the symbol table's), then one "FUNCTION<TAB>FILE<TAB>LINE" line per
// call, innermost first. Its argument,
// when given, is the directory its separate debug file is looked for under.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag/dwarf_names.hpp"

// In a named namespace, so that the debug information records linkage names.
namespace fixture {

std::size_t countWords(const std::vector<std::string>& words);

std::size_t innerLine = 0;
std::size_t callLine = 0;

[[gnu::noinline]] std::uintptr_t returnAddress() {
  auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  asm volatile("" ::"r"(address));
  return address;
}

[[gnu::always_inline]] inline std::uintptr_t inlinedProbe() {
  innerLine = __LINE__ + 1;
  return returnAddress();
}

[[gnu::noinline]] std::uintptr_t probe() {
  callLine = __LINE__ + 1;
  const std::uintptr_t address = inlinedProbe();
  asm volatile("" ::"r"(address));
  return address;
}

}  // namespace fixture

int main(int argc, char** argv) {
  // One byte back from the return address is the call itself.
  const std::uintptr_t address = fixture::probe() - 1;
  std::printf("inner %zu\ncall %zu\n", fixture::innerLine, fixture::callLine);
  // The same types in both units: what dwz shares between them.
  std::map<std::string, std::size_t> sizes{{"words", fixture::countWords({"a", "b", "a"})}};
  if (sizes["words"] != 2) return 1;
  std::optional<diag::DwarfNames> names =
      diag::DwarfNames::open(diag::kLibdw, argc > 1 ? argv[1] : nullptr);
  if (!names) return 1;
  std::printf("symbol %s\n", names->symbolAt(address).c_str());
  for (const diag::SourceCall& call : names->callsAt(address)) {
    std::printf("%s\t%s\t%zu\n", call.function.c_str(), call.file.c_str(), call.line);
  }
  return 0;
}
