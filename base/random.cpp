#include "base/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>

namespace base {
namespace {

bool fillFromKernel(std::string& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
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
  } catch (const std::exception&) {
    // No random device in this environment: the clocks below stand in.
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

std::uint32_t randomNumber() {
  const std::string bytes = randomBytes(sizeof(std::uint32_t));
  std::uint32_t number = 0;
  std::memcpy(&number, bytes.data(), sizeof number);
  return number;
}

}  // namespace base
