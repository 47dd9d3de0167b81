// The address ranges lookup over any bytes, as a damaged or hostile
// .debug_aranges section would give them: the first 8 bytes of the input are
// the address looked up, the rest the section, copied into a buffer of exactly
// its size so that AddressSanitizer sees any read outside it. The seeds hold a
// small table of three sets (32-bit, 64-bit, 4-byte addresses). Properties:
//   - the lookup reads nothing outside the section and ends;
//   - a unit offset it finds is one that the section holds: written somewhere
//     in it as a 4- or 8-byte number;
//   - the same bytes give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "diag/dwarf_names.hpp"
#include "property.hpp"

namespace {

bool holdsNumber(std::span<const unsigned char> bytes, std::uint64_t value) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, bytes.data() + at, 4);
    if (narrow == value) return true;
    if (at + 8 <= bytes.size()) {
      std::uint64_t wide = 0;
      std::memcpy(&wide, bytes.data() + at, 8);
      if (wide == value) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t pc = 0;
  std::memcpy(&pc, data, 8);
  const std::size_t length = size - 8;
  const auto section = std::make_unique<unsigned char[]>(length);
  if (length > 0) std::memcpy(section.get(), data + 8, length);
  const std::span<const unsigned char> ranges(section.get(), length);

  const std::optional<std::uint64_t> unit = diag::unitOffsetInRanges(ranges, pc);
  if (unit)
    fuzz::require(holdsNumber(ranges, *unit), "a found unit offset is written in the section");
  fuzz::require(diag::unitOffsetInRanges(ranges, pc) == unit,
                "the same bytes give the same answer");
  return 0;
}
