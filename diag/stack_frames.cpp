#include "diag/stack_frames.hpp"

#include <dlfcn.h>

#include <array>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "diag/dwarf_names.hpp"

namespace diag {
namespace {

std::string mainProgramPath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Where the program's own file is loaded: the base the dynamic loader names
// it by, and its path.
struct MainProgram {
  const void* base = nullptr;
  std::string path;
};

const MainProgram& mainProgram() {
  static const MainProgram kProgram = [] {
    MainProgram program;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&mainProgramPath), &info) != 0) {
      program.base = info.dli_fbase;
    }
    program.path = mainProgramPath();
    return program;
  }();
  return kProgram;
}

std::string demangled(const std::string& name) {
  return name.empty() ? name : boost::core::demangle(name.c_str());
}

std::string hexAddress(std::uintptr_t address) {
  std::array<char, 2 + 2 * sizeof(std::uintptr_t) + 1> text{};
  std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(address));
  return text.data();
}

}  // namespace

std::vector<Frame> captureFrames(std::size_t maxDepth, std::span<const std::string_view> ownCalls,
                                 const char* libdw, SourceLines lines) {
  const boost::stacktrace::stacktrace trace(0, maxDepth);
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(trace.size());
  for (const boost::stacktrace::frame& frame : trace) {
    addresses.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
  }
  return framesAt(addresses, ownCalls, libdw, lines);
}

std::vector<Frame> framesAt(const std::vector<std::uintptr_t>& returnAddresses,
                            std::span<const std::string_view> ownCalls, const char* libdw,
                            SourceLines lines) {
  const MainProgram& program = mainProgram();
  // Opened on the first address in the program's own file, for this call only.
  std::optional<DwarfNames> names;
  bool opened = false;

  // First the module and symbol of each address, which the symbol tables give
  // cheaply; the debug information only for the addresses kept.
  struct Site {
    std::uintptr_t address = 0;
    std::string module;
    std::string function;  // the symbol, demangled
    bool inProgram = false;
  };
  std::vector<Site> sites;
  sites.reserve(returnAddresses.size());
  for (std::uintptr_t address : returnAddresses) {
    Site site;
    site.address = address;
    // A return address points after its call, which may already be the next
    // line, outside an inlined call or even in the next function; one byte
    // back is the call.
    const std::uintptr_t call = address - 1;
    Dl_info info{};
    const bool known = address != 0 && ::dladdr(reinterpret_cast<const void*>(call), &info) != 0;
    site.inProgram = known && info.dli_fbase == program.base;
    // The loader knows the program only by the name it was started with.
    if (site.inProgram) {
      site.module = program.path;
      if (!opened) {
        names = DwarfNames::open(libdw);
        opened = true;
      }
      if (names) site.function = demangled(names->symbolAt(call));
    } else if (known && info.dli_fname != nullptr) {
      site.module = info.dli_fname;
    }
    if (site.function.empty() && known && info.dli_sname != nullptr) {
      site.function = demangled(info.dli_sname);
    }
    sites.push_back(std::move(site));
  }

  std::size_t first = 0;
  for (std::size_t i = sites.size(); i-- > 0 && first == 0;) {
    for (std::string_view own : ownCalls) {
      if (sites[i].function.starts_with(own)) first = i + 1;
    }
  }

  std::vector<Frame> frames;
  frames.reserve(sites.size() - first);
  for (std::size_t i = first; i < sites.size(); ++i) {
    Site& site = sites[i];
    std::vector<SourceCall> calls;
    if (site.inProgram && names && lines == SourceLines::kRead) {
      calls = names->callsAt(site.address - 1);
    }
    for (SourceCall& at : calls) {
      frames.push_back({.function = demangled(at.function),
                        .module = site.module,
                        .file = std::move(at.file),
                        .line = at.line,
                        .address = site.address});
    }
    if (calls.empty()) {
      Frame bare;
      bare.module = site.module;
      bare.address = site.address;
      frames.push_back(std::move(bare));
    }
    // Debug information names a function without its class or namespace where
    // it records no linkage name; the symbol table has the full name.
    if (!site.function.empty()) frames.back().function = std::move(site.function);
  }
  return frames;
}

std::string formatFrames(const std::vector<Frame>& innermostFirst) {
  std::string out;
  for (std::size_t i = 0; i < innermostFirst.size(); ++i) {
    const Frame& frame = innermostFirst[i];
    if (i < 10) out += ' ';
    out += std::to_string(i);
    out += "# ";
    out += frame.function.empty() ? hexAddress(frame.address) : frame.function;
    if (!frame.file.empty() && frame.line > 0) {
      out += " at " + frame.file + ":" + std::to_string(frame.line);
    } else if (!frame.module.empty()) {
      out += " in " + frame.module;
    }
    out += '\n';
  }
  return out;
}

}  // namespace diag
