#include "diag/dwarf_names.hpp"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace diag {

// The libdw functions used, found with dlsym, typed from libdw's own headers.
// Outside the anonymous namespace: DwarfNames::State holds a pointer to it.
struct LibdwApi {
  decltype(&dwfl_begin) begin;
  decltype(&dwfl_end) end;
  decltype(&dwfl_report_begin_add) reportBeginAdd;
  decltype(&dwfl_report_elf) reportElf;
  decltype(&dwfl_report_end) reportEnd;
  decltype(&dwfl_addrmodule) addrModule;
  decltype(&dwfl_module_addrinfo) moduleAddrInfo;
  decltype(&dwfl_module_addrdie) moduleAddrDie;
  decltype(&dwfl_module_nextcu) moduleNextCu;
  decltype(&dwfl_module_getdwarf) getDwarf;
  decltype(&dwfl_build_id_find_elf) buildIdFindElf;
  decltype(&dwfl_build_id_find_debuginfo) buildIdFindDebuginfo;
  decltype(&dwfl_standard_find_debuginfo) standardFindDebuginfo;
  decltype(&dwfl_offline_section_address) offlineSectionAddress;
  decltype(&dwarf_getaranges) getAranges;
  decltype(&dwarf_getelf) getElf;
  decltype(&dwarf_next_unit) nextUnit;
  decltype(&dwarf_offdie) offDie;
  decltype(&elf_getshdrstrndx) sectionNamesIndex;
  decltype(&elf_nextscn) nextSection;
  decltype(&gelf_getshdr) sectionHeader;
  decltype(&elf_strptr) stringAt;
  decltype(&elf_getdata) sectionData;
  decltype(&dwfl_module_getelf) getModuleElf;
  decltype(&gelf_getsym) getSymbol;
  decltype(&dwarf_haspc) hasPc;
  decltype(&dwarf_getscopes) getScopes;
  decltype(&dwarf_getscopes_die) getScopesDie;
  decltype(&dwarf_diecu) dieCu;
  decltype(&dwarf_tag) tag;
  decltype(&dwarf_attr_integrate) attrIntegrate;
  decltype(&dwarf_formstring) formString;
  decltype(&dwarf_formudata) formUdata;
  decltype(&dwarf_diename) dieName;
  decltype(&dwarf_getsrc_die) getSrcDie;
  decltype(&dwarf_linesrc) lineSrc;
  decltype(&dwarf_lineno) lineNo;
  decltype(&dwarf_getsrcfiles) getSrcFiles;
  decltype(&dwarf_filesrc) fileSrc;
};

namespace {

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loads `library` and finds every function in it; nullptr when that fails.
// Neither the library nor the table is ever released: one loaded is kept for
// the rest of the process, each name loaded once.
const LibdwApi* loadLibdw(const char* library) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> failed;
  static std::vector<std::pair<std::string, const LibdwApi*>> loaded;
  const std::lock_guard lock(mutex);
  for (const auto& [name, api] : loaded) {
    if (name == library) return api;
  }
  if (failed.contains(library)) return nullptr;
  void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  auto* api = handle != nullptr ? new LibdwApi{} : nullptr;
  if (api == nullptr || !bind(handle, "dwfl_begin", api->begin) ||
      !bind(handle, "dwfl_end", api->end) ||
      !bind(handle, "dwfl_report_begin_add", api->reportBeginAdd) ||
      !bind(handle, "dwfl_report_elf", api->reportElf) ||
      !bind(handle, "dwfl_report_end", api->reportEnd) ||
      !bind(handle, "dwfl_addrmodule", api->addrModule) ||
      !bind(handle, "dwfl_module_addrinfo", api->moduleAddrInfo) ||
      !bind(handle, "dwfl_module_addrdie", api->moduleAddrDie) ||
      !bind(handle, "dwfl_module_nextcu", api->moduleNextCu) ||
      !bind(handle, "dwfl_module_getdwarf", api->getDwarf) ||
      !bind(handle, "dwfl_build_id_find_elf", api->buildIdFindElf) ||
      !bind(handle, "dwfl_build_id_find_debuginfo", api->buildIdFindDebuginfo) ||
      !bind(handle, "dwfl_standard_find_debuginfo", api->standardFindDebuginfo) ||
      !bind(handle, "dwfl_offline_section_address", api->offlineSectionAddress) ||
      !bind(handle, "dwarf_getaranges", api->getAranges) ||
      !bind(handle, "dwarf_getelf", api->getElf) ||
      !bind(handle, "dwarf_next_unit", api->nextUnit) ||
      !bind(handle, "dwarf_offdie", api->offDie) ||
      !bind(handle, "elf_getshdrstrndx", api->sectionNamesIndex) ||
      !bind(handle, "elf_nextscn", api->nextSection) ||
      !bind(handle, "gelf_getshdr", api->sectionHeader) ||
      !bind(handle, "elf_strptr", api->stringAt) ||
      !bind(handle, "elf_getdata", api->sectionData) ||
      !bind(handle, "dwfl_module_getelf", api->getModuleElf) ||
      !bind(handle, "gelf_getsym", api->getSymbol) || !bind(handle, "dwarf_haspc", api->hasPc) ||
      !bind(handle, "dwarf_getscopes", api->getScopes) ||
      !bind(handle, "dwarf_getscopes_die", api->getScopesDie) ||
      !bind(handle, "dwarf_diecu", api->dieCu) || !bind(handle, "dwarf_tag", api->tag) ||
      !bind(handle, "dwarf_attr_integrate", api->attrIntegrate) ||
      !bind(handle, "dwarf_formstring", api->formString) ||
      !bind(handle, "dwarf_formudata", api->formUdata) ||
      !bind(handle, "dwarf_diename", api->dieName) ||
      !bind(handle, "dwarf_getsrc_die", api->getSrcDie) ||
      !bind(handle, "dwarf_linesrc", api->lineSrc) || !bind(handle, "dwarf_lineno", api->lineNo) ||
      !bind(handle, "dwarf_getsrcfiles", api->getSrcFiles) ||
      !bind(handle, "dwarf_filesrc", api->fileSrc)) {
    delete api;
    if (handle != nullptr) dlclose(handle);
    failed.emplace(library);
    return nullptr;
  }
  loaded.emplace_back(library, api);
  return api;
}

// The table that findDebuginfo calls through: libdw's callbacks carry no
// context of their own. Set by the first session, never changed after.
std::atomic<const LibdwApi*> callbackApi{nullptr};

// The name the program's own file is reported by.
constexpr std::string_view kProgramFile = "/proc/self/exe";

// Finds a separate debug file of the program's own file: by build ID under
// the debug directories, then by the .gnu_debuglink name. libdw would go on to
// ask a debuginfod server when DEBUGINFOD_URLS is set; a stack trace must not
// wait on the network, so then only the build ID is looked for.
int findDebuginfo(Dwfl_Module* module, void** userData, const char* moduleName, Dwarf_Addr base,
                  const char* file, const char* debugLink, GElf_Word crc, char** debugFile) {
  const LibdwApi* api = callbackApi.load();
  const char* servers = std::getenv("DEBUGINFOD_URLS");
  if (servers != nullptr && servers[0] != '\0') {
    return api->buildIdFindDebuginfo(module, userData, moduleName, base, file, debugLink, crc,
                                     debugFile);
  }
  return api->standardFindDebuginfo(module, userData, moduleName, base, file, debugLink, crc,
                                    debugFile);
}

// The next `size` bytes of `bytes` at `at` as a number of the machine's own
// byte order (the program's file is the running machine's), moving `at` on.
std::uint64_t readNumber(std::span<const unsigned char> bytes, std::size_t& at, std::size_t size) {
  std::uint64_t value = 0;
  if (size == 4) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, bytes.data() + at, 4);
    value = narrow;
  } else {
    std::memcpy(&value, bytes.data() + at, 8);
  }
  at += size;
  return value;
}

// The bias from the program's own addresses to the running ones.
std::uintptr_t programBias() {
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the loader lists the program first
      },
      &bias);
  return bias;
}

}  // namespace

struct DwarfNames::State {
  const LibdwApi* api = nullptr;
  Dwfl_Callbacks callbacks{};
  std::string debugPath;  // where separate debug files are looked for; "" for libdw's own
  char* debugPathText = nullptr;
  Dwfl* dwfl = nullptr;
  Dwfl_Module* program = nullptr;  // reported on first need
  bool reported = false;

  ~State() {
    if (dwfl != nullptr) api->end(dwfl);
  }

  // The program's own module when it holds `address`, reported on first
  // need; nullptr otherwise or when the file cannot be read. Reported by hand
  // with the loader's bias rather than from /proc/self/maps
  // (dwfl_linux_proc_report), which would report every mapped file when only
  // the program's own is named.
  Dwfl_Module* moduleAt(std::uintptr_t address) {
    if (!reported) {
      reported = true;
      const std::string path(kProgramFile);
      api->reportBeginAdd(dwfl);
      program = api->reportElf(dwfl, path.c_str(), path.c_str(), -1, programBias(), true);
      api->reportEnd(dwfl, nullptr, nullptr);
    }
    return program != nullptr && api->addrModule(dwfl, address) == program ? program : nullptr;
  }

  std::string text(Dwarf_Die* die, unsigned int attribute) {
    Dwarf_Attribute value;
    const char* found = api->formString(api->attrIntegrate(die, attribute, &value));
    return found != nullptr ? found : "";
  }

  std::size_t number(Dwarf_Die* die, unsigned int attribute) {
    Dwarf_Attribute value;
    Dwarf_Word found = 0;
    if (api->attrIntegrate(die, attribute, &value) == nullptr) return 0;
    return api->formUdata(&value, &found) == 0 ? static_cast<std::size_t>(found) : 0;
  }

  std::string functionName(Dwarf_Die* die) {
    std::string name = text(die, DW_AT_linkage_name);
    if (name.empty()) name = text(die, DW_AT_MIPS_linkage_name);
    if (name.empty()) {
      const char* plain = api->dieName(die);
      if (plain != nullptr) name = plain;
    }
    return name;
  }

  // The file that entry `index` of the line table of `die`'s unit names.
  std::string fileOfUnit(Dwarf_Die* die, std::size_t index) {
    Dwarf_Die unit;
    Dwarf_Files* files = nullptr;
    std::size_t count = 0;
    if (api->dieCu(die, &unit, nullptr, nullptr) == nullptr ||
        api->getSrcFiles(&unit, &files, &count) != 0 || index >= count) {
      return "";
    }
    const char* name = api->fileSrc(files, index, nullptr, nullptr);
    return name != nullptr ? name : "";
  }

  // The section of `elf` named `wanted`, with its header; nullptr when none.
  Elf_Scn* sectionNamed(Elf* elf, std::string_view wanted, GElf_Shdr& header) {
    std::size_t names = 0;
    if (elf == nullptr || api->sectionNamesIndex(elf, &names) != 0) return nullptr;
    for (Elf_Scn* section = api->nextSection(elf, nullptr); section != nullptr;
         section = api->nextSection(elf, section)) {
      if (api->sectionHeader(section, &header) == nullptr) continue;
      const char* name = api->stringAt(elf, names, header.sh_name);
      if (name != nullptr && std::string_view(name) == wanted) return section;
    }
    return nullptr;
  }

  // The bytes of the .debug_aranges section of `dwarf`'s file; nullopt when
  // it has none, or only a compressed one.
  std::optional<std::span<const unsigned char>> rangesSection(Dwarf* dwarf) {
    GElf_Shdr header;
    Elf_Scn* section = sectionNamed(api->getElf(dwarf), ".debug_aranges", header);
    if (section == nullptr || (header.sh_flags & SHF_COMPRESSED) != 0) return std::nullopt;
    Elf_Data* data = api->sectionData(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return std::nullopt;
    return std::span(static_cast<const unsigned char*>(data->d_buf), data->d_size);
  }

  // The name of the function symbol of `module`'s own .symtab whose extent
  // holds `address`, a global one before a local one; nullopt when the file
  // has no .symtab. Read here, comparing only addresses: libdw's lookup
  // (dwfl_module_addrinfo) reads the name of every symbol it passes, which
  // maps all of .strtab (0.4 MB for quillpost) into memory.
  std::optional<std::string> symbolInTable(Dwfl_Module* module, std::uintptr_t address) {
    GElf_Addr bias = 0;
    Elf* elf = api->getModuleElf(module, &bias);
    GElf_Shdr header;
    Elf_Scn* section = sectionNamed(elf, ".symtab", header);
    if (section == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) {
      return std::nullopt;
    }
    Elf_Data* data = api->sectionData(section, nullptr);
    if (data == nullptr) return std::nullopt;
    const GElf_Addr wanted = address - bias;
    const char* found = nullptr;
    const std::size_t count = data->d_size / header.sh_entsize;
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym symbol;
      if (api->getSymbol(data, static_cast<int>(i), &symbol) == nullptr) break;
      const unsigned type = GELF_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
          wanted < symbol.st_value || wanted - symbol.st_value >= symbol.st_size) {
        continue;
      }
      const bool global = GELF_ST_BIND(symbol.st_info) != STB_LOCAL;
      if (found != nullptr && !global) continue;
      found = api->stringAt(elf, header.sh_link, symbol.st_name);
      if (global && found != nullptr) break;
    }
    return found != nullptr ? std::string(found) : std::string();
  }

  // The compilation unit whose code holds `pc` (the module's DWARF address),
  // into `unit`. Looked up in .debug_aranges read here: libdw's own lookup
  // reads the header of every unit first, which maps most of .debug_info
  // into memory (1.6 MB of 2 MB for quillpost). Without that table (as clang
  // links, or after objcopy removed it), each unit's own ranges are asked.
  bool unitAt(Dwfl_Module* module, Dwarf* dwarf, Dwarf_Addr pc, Dwarf_Addr bias, Dwarf_Die& unit) {
    if (const auto ranges = rangesSection(dwarf)) {
      const std::optional<Dwarf_Off> offset = unitOffsetInRanges(*ranges, pc);
      Dwarf_Off next = 0;
      std::size_t headerSize = 0;
      return offset &&
             api->nextUnit(dwarf, *offset, &next, &headerSize, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr) == 0 &&
             api->offDie(dwarf, *offset + headerSize, &unit) != nullptr;
    }
    Dwarf_Addr unitBias = 0;
    if (Dwarf_Die* found = api->moduleAddrDie(module, pc + bias, &unitBias)) {
      unit = *found;
      return true;
    }
    for (Dwarf_Die* found = api->moduleNextCu(module, nullptr, &unitBias); found != nullptr;
         found = api->moduleNextCu(module, found, &unitBias)) {
      if (api->hasPc(found, pc) > 0) {
        unit = *found;
        return true;
      }
    }
    return false;
  }

  std::vector<SourceCall> callsAt(std::uintptr_t address) {
    Dwfl_Module* module = moduleAt(address);
    if (module == nullptr) return {};
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = api->getDwarf(module, &bias);
    if (dwarf == nullptr) return {};
    const Dwarf_Addr pc = address - bias;
    Dwarf_Die unitDie;
    if (!unitAt(module, dwarf, pc, bias, unitDie)) return {};
    Dwarf_Die* unit = &unitDie;

    std::vector<SourceCall> calls;
    SourceCall innermost;
    if (Dwarf_Line* line = api->getSrcDie(unit, pc)) {
      const char* file = api->lineSrc(line, nullptr, nullptr);
      int number = 0;
      if (file != nullptr) innermost.file = file;
      if (api->lineNo(line, &number) == 0 && number > 0) innermost.line = number;
    }

    // The innermost scope at pc, then the scopes that physically hold it: each
    // inlined call inside the one that holds it, up to the function.
    Dwarf_Die* found = nullptr;
    const int foundCount = api->getScopes(unit, pc, &found);
    if (foundCount <= 0) {
      std::free(found);
      if (!innermost.file.empty()) calls.push_back(std::move(innermost));
      return calls;
    }
    Dwarf_Die innermostScope = found[0];
    std::free(found);
    Dwarf_Die* scopes = nullptr;
    const int count = api->getScopesDie(&innermostScope, &scopes);
    // Where the next function out is: the address itself for the innermost,
    // then the place each inlined call was made from.
    std::string file = std::move(innermost.file);
    std::size_t line = innermost.line;
    for (int i = 0; i < count; ++i) {
      Dwarf_Die* scope = &scopes[i];
      const int tag = api->tag(scope);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
      calls.push_back({functionName(scope), std::move(file), line});
      if (tag == DW_TAG_subprogram) break;
      file = fileOfUnit(scope, number(scope, DW_AT_call_file));
      line = number(scope, DW_AT_call_line);
    }
    std::free(scopes);
    if (calls.empty() && !file.empty()) calls.push_back({"", std::move(file), line});
    return calls;
  }
};

std::optional<std::uint64_t> unitOffsetInRanges(std::span<const unsigned char> ranges,
                                                std::uint64_t pc) {
  std::size_t at = 0;
  while (ranges.size() - at >= 4) {
    const std::size_t setStart = at;
    std::uint64_t length = readNumber(ranges, at, 4);
    std::size_t offsetSize = 4;
    if (length == 0xffffffff) {
      if (ranges.size() - at < 8) return std::nullopt;
      length = readNumber(ranges, at, 8);
      offsetSize = 8;
    }
    // The set's header: version, unit offset, address and segment sizes.
    if (length > ranges.size() - at || length < 2 + offsetSize + 2) return std::nullopt;
    const std::size_t setEnd = at + length;
    at += 2;
    const std::uint64_t unit = readNumber(ranges, at, offsetSize);
    const std::size_t addressSize = ranges[at];
    const std::size_t segmentSize = ranges[at + 1];
    at += 2;
    if ((addressSize == 4 || addressSize == 8) && segmentSize == 0) {
      // Pairs of start and length, the first one aligned to a pair's size
      // from the set's start, up to a pair of zeros. A set too short for its
      // header's padding holds no pair.
      const std::size_t pair = 2 * addressSize;
      for (at = setStart + (at - setStart + pair - 1) / pair * pair;
           at <= setEnd && setEnd - at >= pair;) {
        const std::uint64_t start = readNumber(ranges, at, addressSize);
        const std::uint64_t size = readNumber(ranges, at, addressSize);
        if (start == 0 && size == 0) break;
        if (pc >= start && pc - start < size) return unit;
      }
    }
    at = setEnd;
  }
  return std::nullopt;
}

DwarfNames::DwarfNames(std::unique_ptr<State> state) : state_(std::move(state)) {}
DwarfNames::DwarfNames(DwarfNames&&) noexcept = default;
DwarfNames& DwarfNames::operator=(DwarfNames&&) noexcept = default;
DwarfNames::~DwarfNames() = default;

std::optional<DwarfNames> DwarfNames::open(const char* library, const char* debugDirectories) {
  const LibdwApi* api = loadLibdw(library);
  if (api == nullptr) return std::nullopt;
  const LibdwApi* unset = nullptr;
  callbackApi.compare_exchange_strong(unset, api);
  auto state = std::make_unique<State>();
  state->api = api;
  if (debugDirectories != nullptr) state->debugPath = debugDirectories;
  state->callbacks.find_elf = api->buildIdFindElf;
  state->callbacks.find_debuginfo = &findDebuginfo;
  state->callbacks.section_address = api->offlineSectionAddress;
  if (!state->debugPath.empty()) state->debugPathText = state->debugPath.data();
  state->callbacks.debuginfo_path = &state->debugPathText;
  state->dwfl = api->begin(&state->callbacks);
  if (state->dwfl == nullptr) return std::nullopt;
  return DwarfNames(std::move(state));
}

std::string DwarfNames::symbolAt(std::uintptr_t address) {
  Dwfl_Module* module = state_->moduleAt(address);
  if (module == nullptr) return "";
  if (std::optional<std::string> found = state_->symbolInTable(module, address)) return *found;
  // No .symtab in the file itself: libdw looks in its separate debug file.
  GElf_Off offset = 0;
  GElf_Sym symbol{};
  const char* name =
      state_->api->moduleAddrInfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr) return "";
  // Without a symbol version, as in "name@@VERSION".
  const std::string_view symbolName(name);
  return std::string(symbolName.substr(0, symbolName.find('@')));
}

std::vector<SourceCall> DwarfNames::callsAt(std::uintptr_t address) {
  return state_->callsAt(address);
}

}  // namespace diag
