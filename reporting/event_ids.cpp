#include "reporting/event_ids.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace reporting {
namespace {

bool fillFromKernel(std::string& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

void fillFromLibrary(std::string& out) {
  try {
    std::random_device device;
    for (char& c : out) c = static_cast<char>(device() & 0xFF);
    return;
  } catch (...) {
    // No random device in this environment: fall through to the clock.
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^
                   std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(now) ^
                            (static_cast<std::uint64_t>(::getpid()) << 32));
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
}

}  // namespace

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (!fillFromKernel(out)) fillFromLibrary(out);
  return out;
}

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
  std::string bytes = randomBytes(16);
  bytes[6] = static_cast<char>((static_cast<std::uint8_t>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<std::uint8_t>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return hexOf(bytes);
}

std::string newTraceId() { return hexOf(randomBytes(16)); }
std::string newSpanId() { return hexOf(randomBytes(8)); }

}  // namespace reporting
