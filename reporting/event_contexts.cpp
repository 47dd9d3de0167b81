#include "reporting/event_contexts.hpp"

#include <gnu/libc-version.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "reporting/modules.hpp"

namespace reporting {
namespace {

// The number after "`key`:" on its own line of /proc/self/status, with the
// unit "kB" turned into bytes.
std::optional<std::uint64_t> statusNumber(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    const std::size_t digits = rest.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(digits);
    std::uint64_t value = 0;
    auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || next == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(next - rest.data()));
    if (rest == " kB") {
      if (value > UINT64_MAX / 1024) return std::nullopt;
      value *= 1024;
    } else if (!rest.empty()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view architectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

nlohmann::json deviceContext(unsigned logicalProcessors) {
  return {{"type", "device"},
          {"arch", std::string(architectureName())},
          {"processor_count", logicalProcessors}};
}

nlohmann::json osContext() { return {{"type", "os"}, {"name", "linux"}}; }

nlohmann::json runtimeContext(std::string_view procStatus) {
  const std::string version = cxxRuntimeVersion();
#if defined(__clang__)
  const std::string compiler = "clang " __clang_version__;
#else
  const std::string compiler = "g++ " + version;
#endif
  nlohmann::json runtime = {{"type", "runtime"},
                            {"name", "libstdc++"},
                            {"version", version},
                            {"raw_description", compiler + ", C++ " + std::to_string(__cplusplus) +
                                                    ", glibc " + gnu_get_libc_version()}};
  if (auto threads = statusNumber(procStatus, "Threads")) runtime["threads"] = *threads;
  if (auto resident = statusNumber(procStatus, "VmRSS"))
    runtime["resident_memory_bytes"] = *resident;
  return runtime;
}

std::string readProcessStatus() {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace reporting
