#include "reporting/event_ids.hpp"

#include <cstdint>

#include "base/random.hpp"

namespace reporting {

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string newEventId() {
  std::string bytes = base::randomBytes(16);
  bytes[6] = static_cast<char>((static_cast<std::uint8_t>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] =
      static_cast<char>((static_cast<std::uint8_t>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return hexOf(bytes);
}

std::string newTraceId() { return hexOf(base::randomBytes(16)); }
std::string newSpanId() { return hexOf(base::randomBytes(8)); }

}  // namespace reporting
