#include "diag/debug_info.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

// How an address is named (DWARF 5, sections 2.17, 3.3, 6.1.2, 6.2, 7):
//   1. .debug_aranges maps address ranges to the compilation unit that holds
//      them; it is read once (a few kilobytes).
//   2. That one unit is read whole, with its abbreviation table, and its
//      entries are walked in order: the function entry (DW_TAG_subprogram)
//      whose ranges hold the address, then the inlined calls
//      (DW_TAG_inlined_subroutine) nested in it that hold it, outermost first.
//   3. The unit's line program is run up to the row that holds the address:
//      its file and line are those of the innermost call; each inlined call's
//      DW_AT_call_file and DW_AT_call_line are the place in the call around it.
// A range that starts at address 0 is code the linker dropped (a duplicate
// inline function, say) and holds nothing.
// Names are the entries' linkage names (or plain names), found through
// DW_AT_abstract_origin (the inlined function) and the declaration an entry
// defines, where the entry has none.
// Everything read is bounds-checked: a cursor that runs off its bytes reads
// zeros from then on and says so, and every loop ends when it does.

namespace diag {
namespace {

// Tags, attributes and forms read here (DWARF 5, section 7.5).
constexpr std::uint64_t kTagEntryPoint = 0x03;
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagPartialUnit = 0x3c;

constexpr std::uint64_t kAtSibling = 0x01;
constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtCompDir = 0x1b;
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtDeclarationOf = 0x47;  // DW_AT_specification: the declaration defined
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtLinkageName = 0x6e;
constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
constexpr std::uint64_t kAtAddrBase = 0x73;
constexpr std::uint64_t kAtRnglistsBase = 0x74;
constexpr std::uint64_t kAtMipsLinkageName = 0x2007;

enum Form : std::uint64_t {
  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,
};

// Line program opcodes (DWARF 5, section 6.2.5).
constexpr std::uint8_t kLnsCopy = 1, kLnsAdvancePc = 2, kLnsAdvanceLine = 3, kLnsSetFile = 4,
                       kLnsConstAddPc = 8, kLnsFixedAdvancePc = 9;
constexpr std::uint8_t kLneEndSequence = 1, kLneSetAddress = 2;
constexpr std::uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;

// Range list entries (DWARF 5, section 7.25).
constexpr std::uint8_t kRleEndOfList = 0, kRleBaseAddressx = 1, kRleStartxEndx = 2,
                       kRleStartxLength = 3, kRleOffsetPair = 4, kRleBaseAddress = 5,
                       kRleStartEnd = 6, kRleStartLength = 7;

// No unit or section is read whole beyond this size; a length field that
// claims more is taken for damage.
constexpr std::uint64_t kMaxReadBytes = 256u << 20;
// Names longer than this are cut off by a missing terminator, not real.
constexpr std::size_t kMaxStringBytes = 64u << 10;
// Hops from an entry through the entries it refers to, to its name.
constexpr int kMaxNameHops = 8;
// Bytes read at a time for range lists and names.
constexpr std::uint64_t kWindowBytes = 16u << 10;

// Little-endian reads from a byte range. Running off its end (or a bad seek)
// leaves the cursor at the end, failed: further reads give zeros.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= size_; }
  std::size_t position() const { return pos_; }

  void seek(std::uint64_t position) {
    if (position > size_) return fail();
    pos_ = static_cast<std::size_t>(position);
  }
  void skip(std::uint64_t count) {
    if (count > size_ - pos_) return fail();
    pos_ += static_cast<std::size_t>(count);
  }

  std::uint64_t fixed(unsigned bytes) {
    if (bytes > 8 || bytes > size_ - pos_) {
      fail();
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += bytes;
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t offset(bool dwarf64) { return fixed(dwarf64 ? 8 : 4); }

  std::uint64_t uleb() { return leb128().value; }
  std::int64_t sleb() {
    Leb128 read = leb128();
    // The sign is the top bit of the last group read.
    if (read.bits < 64 && (read.last & 0x40) != 0) read.value |= ~std::uint64_t{0} << read.bits;
    return static_cast<std::int64_t>(read.value);
  }
  // A NUL-terminated string, without its terminator.
  std::string_view cstring() {
    const void* end = std::memchr(data_ + pos_, 0, size_ - pos_);
    if (end == nullptr) {
      fail();
      return {};
    }
    std::string_view text(reinterpret_cast<const char*>(data_ + pos_),
                          static_cast<const std::uint8_t*>(end) - (data_ + pos_));
    pos_ += text.size() + 1;
    return text;
  }

 private:
  void fail() {
    ok_ = false;
    pos_ = size_;
  }

  // A LEB128 number's groups of seven bits; `bits` counts those read (bits
  // beyond 64 are dropped), `last` is its last byte.
  struct Leb128 {
    std::uint64_t value = 0;
    unsigned bits = 0;
    std::uint8_t last = 0;
  };
  Leb128 leb128() {
    Leb128 read;
    do {
      if (pos_ >= size_) {
        fail();
        return {};
      }
      read.last = data_[pos_++];
      if (read.bits < 64) read.value |= std::uint64_t{read.last & 0x7fu} << read.bits;
      read.bits += 7;
    } while ((read.last & 0x80) != 0);
    return read;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Section {
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;
  bool present = false;
};

// An attribute's value, kept as the form gives it; strings and indexed
// addresses are looked up only when asked for.
struct Value {
  enum class Kind {
    kNone,              // absent, or a form not used here
    kConstant,          // data, flag, sdata, udata, implicit_const: `number`
    kAddress,           // addr: `number`
    kAddressIndex,      // addrx: index into .debug_addr
    kText,              // string: `text`, inside the unit's bytes
    kStringOffset,      // strp: offset into .debug_str
    kLineStringOffset,  // line_strp: offset into .debug_line_str
    kStringIndex,       // strx: index into .debug_str_offsets
    kUnitReference,     // ref1..8, ref_udata: offset from the unit's start
    kInfoReference,     // ref_addr: offset into .debug_info
    kSectionOffset,     // sec_offset
    kRangeListIndex,    // rnglistx
  };
  Kind kind = Kind::kNone;
  std::uint64_t number = 0;
  std::string_view text;

  bool present() const { return kind != Kind::kNone; }
};

// What a unit's header says about the encoding of what follows it.
struct Encoding {
  unsigned version = 0;
  bool dwarf64 = false;
  unsigned addressSize = 8;
};

// Reads one attribute value of `form`; leaves `in` failed on a form it does
// not know, since its size is then unknown too.
Value readValue(Cursor& in, std::uint64_t form, std::int64_t implicitConst,
                const Encoding& encoding) {
  using Kind = Value::Kind;
  for (int indirections = 0; form == kFormIndirect && indirections < 4; ++indirections) {
    form = in.uleb();
  }
  Value value;
  auto set = [&value](Kind kind, std::uint64_t number) {
    value.kind = kind;
    value.number = number;
  };
  switch (form) {
    case kFormAddr:
      set(Kind::kAddress, in.fixed(encoding.addressSize));
      break;
    case kFormData1:
    case kFormFlag:
      set(Kind::kConstant, in.u8());
      break;
    case kFormData2:
      set(Kind::kConstant, in.u16());
      break;
    case kFormData4:
      set(Kind::kConstant, in.u32());
      break;
    case kFormData8:
      set(Kind::kConstant, in.fixed(8));
      break;
    case kFormUdata:
      set(Kind::kConstant, in.uleb());
      break;
    case kFormSdata:
      set(Kind::kConstant, static_cast<std::uint64_t>(in.sleb()));
      break;
    case kFormImplicitConst:
      set(Kind::kConstant, static_cast<std::uint64_t>(implicitConst));
      break;
    case kFormFlagPresent:
      set(Kind::kConstant, 1);
      break;
    case kFormString:
      value.kind = Kind::kText;
      value.text = in.cstring();
      break;
    case kFormStrp:
      set(Kind::kStringOffset, in.offset(encoding.dwarf64));
      break;
    case kFormLineStrp:
      set(Kind::kLineStringOffset, in.offset(encoding.dwarf64));
      break;
    case kFormStrx:
    case kFormGnuStrIndex:
      set(Kind::kStringIndex, in.uleb());
      break;
    case kFormStrx1:
      set(Kind::kStringIndex, in.u8());
      break;
    case kFormStrx2:
      set(Kind::kStringIndex, in.u16());
      break;
    case kFormStrx3:
      set(Kind::kStringIndex, in.fixed(3));
      break;
    case kFormStrx4:
      set(Kind::kStringIndex, in.u32());
      break;
    case kFormAddrx:
    case kFormGnuAddrIndex:
      set(Kind::kAddressIndex, in.uleb());
      break;
    case kFormAddrx1:
      set(Kind::kAddressIndex, in.u8());
      break;
    case kFormAddrx2:
      set(Kind::kAddressIndex, in.u16());
      break;
    case kFormAddrx3:
      set(Kind::kAddressIndex, in.fixed(3));
      break;
    case kFormAddrx4:
      set(Kind::kAddressIndex, in.u32());
      break;
    case kFormRef1:
      set(Kind::kUnitReference, in.u8());
      break;
    case kFormRef2:
      set(Kind::kUnitReference, in.u16());
      break;
    case kFormRef4:
      set(Kind::kUnitReference, in.u32());
      break;
    case kFormRef8:
      set(Kind::kUnitReference, in.fixed(8));
      break;
    case kFormRefUdata:
      set(Kind::kUnitReference, in.uleb());
      break;
    case kFormRefAddr:
      set(Kind::kInfoReference,
          encoding.version <= 2 ? in.fixed(encoding.addressSize) : in.offset(encoding.dwarf64));
      break;
    case kFormSecOffset:
      set(Kind::kSectionOffset, in.offset(encoding.dwarf64));
      break;
    case kFormRnglistx:
      set(Kind::kRangeListIndex, in.uleb());
      break;
    case kFormLoclistx:
      in.uleb();
      break;
    // Values in other files (supplementary or type units): skipped.
    case kFormRefSup4:
      in.skip(4);
      break;
    case kFormRefSup8:
    case kFormRefSig8:
      in.skip(8);
      break;
    case kFormStrpSup:
    case kFormGnuRefAlt:
    case kFormGnuStrpAlt:
      in.offset(encoding.dwarf64);
      break;
    case kFormData16:
      in.skip(16);
      break;
    case kFormBlock1:
      in.skip(in.u8());
      break;
    case kFormBlock2:
      in.skip(in.u16());
      break;
    case kFormBlock4:
      in.skip(in.u32());
      break;
    case kFormBlock:
    case kFormExprloc:
      in.skip(in.uleb());
      break;
    default:
      in.skip(~std::uint64_t{0});
      break;  // unknown size: stop here
  }
  return value;
}

struct AttributeForm {
  std::uint64_t name = 0;
  std::uint64_t form = 0;
  std::int64_t implicitConst = 0;
};

struct Abbrev {
  std::uint64_t tag = 0;
  bool hasChildren = false;
  std::vector<AttributeForm> attributes;
};

// The attributes of one entry that naming an address needs.
struct Entry {
  std::size_t offset = 0;          // in its unit's bytes
  const Abbrev* abbrev = nullptr;  // null: the end of a list of children
  Value sibling, name, linkageName, lowPc, highPc, ranges, abstractOrigin, declaration;
  Value callFile, callLine, stmtList, compDir, strOffsetsBase, addrBase, rnglistsBase;
};

struct Unit {
  std::uint64_t offset = 0;         // of its header in .debug_info
  std::vector<std::uint8_t> bytes;  // the whole unit, header included
  std::size_t firstEntry = 0;       // where its entries start in `bytes`
  Encoding encoding;
  std::unordered_map<std::uint64_t, Abbrev> abbrevs;
  Value baseAddress;  // the unit entry's low_pc: base of its range lists
  Value lineProgram;  // DW_AT_stmt_list
  Value compDir;
  std::uint64_t strOffsetsBase = 0;
  std::uint64_t addrBase = 0;
  std::uint64_t rnglistsBase = 0;
};

struct FileEntry {
  Value path;
  std::uint64_t directory = 0;
};

struct LineProgram {
  std::vector<std::uint8_t> bytes;  // the whole program, header included
  Encoding encoding;
  std::size_t programStart = 0;
  unsigned minInstructionLength = 1;
  int lineBase = 0;
  unsigned lineRange = 1;
  unsigned opcodeBase = 1;
  std::vector<std::uint8_t> standardOpcodeLengths;
  std::vector<Value> directories;
  std::vector<FileEntry> files;
};

struct ArangeEntry {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t unitOffset = 0;
};

struct Row {
  std::uint64_t file = 0;
  std::int64_t line = 0;
};

}  // namespace

struct DebugInfo::State {
  std::unique_ptr<base::RandomAccessFile> file;
  std::uint64_t fileSize = 0;
  Section info, abbrev, line, str, lineStr, ranges, rnglists, aranges, strOffsets, addr;
  Section symtab, strtab;

  // Read on first use and kept for the object's life.
  std::vector<std::uint8_t> abbrevBytes;
  bool abbrevLoaded = false;
  std::vector<ArangeEntry> arangeEntries;
  bool arangesLoaded = false;
  std::vector<std::uint8_t> symtabBytes;
  bool symtabLoaded = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Unit>> units;  // null: unreadable
  std::unordered_map<std::uint64_t, std::unique_ptr<LineProgram>> linePrograms;
  // The bytes parseWindow read last.
  struct Window {
    const Section* section = nullptr;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
  };
  mutable Window window;

  bool readAt(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) const {
    out.clear();
    if (offset > fileSize || size > fileSize - offset || size > kMaxReadBytes) return false;
    out.resize(static_cast<std::size_t>(size));
    if (!file->readAt(offset, std::span(reinterpret_cast<char*>(out.data()), out.size()))) {
      out.clear();
      return false;
    }
    return true;
  }

  // `size` bytes of `section` from `offset`, or fewer where the section ends.
  bool readSection(const Section& section, std::uint64_t offset, std::uint64_t size,
                   std::vector<std::uint8_t>& out) const {
    if (!section.present || offset >= section.size) return false;
    return readAt(section.offset + offset, std::min(size, section.size - offset), out);
  }

  // Runs `parse` over the bytes of `section` from `offset`: over the window
  // last read when it holds the offset, else over windows read from there,
  // growing until `parse` succeeds without running off the window's end or
  // the section ends. `parse` takes a cursor over the window and returns false
  // when it ran off it. Range lists and names of one unit lie close together,
  // so most lookups need no read.
  template <typename Parse>
  bool parseWindow(const Section& section, std::uint64_t offset, Parse parse) const {
    std::uint64_t size = kWindowBytes;
    if (window.section == &section && offset >= window.start &&
        offset - window.start < window.bytes.size()) {
      const std::size_t skip = static_cast<std::size_t>(offset - window.start);
      Cursor in(window.bytes.data() + skip, window.bytes.size() - skip);
      if (parse(in)) return true;
      if (window.start + window.bytes.size() >= section.size) return false;
      size = 2 * window.bytes.size();
    }
    for (;; size *= 16) {
      window.section = nullptr;
      if (!readSection(section, offset, size, window.bytes)) return false;
      window.section = &section;
      window.start = offset;
      Cursor in(window.bytes.data(), window.bytes.size());
      if (parse(in)) return true;
      if (window.bytes.size() < size || size >= kMaxReadBytes) return false;
    }
  }

  std::string stringAt(const Section& section, std::uint64_t offset) const {
    std::string text;
    parseWindow(section, offset, [&text](Cursor& in) {
      std::string_view found = in.cstring();
      if (!in.ok()) return false;
      text.assign(found.substr(0, kMaxStringBytes));
      return true;
    });
    return text;
  }

  std::optional<std::uint64_t> fixedAt(const Section& section, std::uint64_t offset,
                                       unsigned size) const {
    std::vector<std::uint8_t> bytes;
    if (!readSection(section, offset, size, bytes) || bytes.size() != size) return std::nullopt;
    Cursor in(bytes.data(), bytes.size());
    return in.fixed(size);
  }

  std::string stringOf(const Unit& unit, const Value& value) const {
    using Kind = Value::Kind;
    switch (value.kind) {
      case Kind::kText:
        return std::string(value.text);
      case Kind::kStringOffset:
        return stringAt(str, value.number);
      case Kind::kLineStringOffset:
        return stringAt(lineStr, value.number);
      case Kind::kStringIndex: {
        const unsigned size = unit.encoding.dwarf64 ? 8 : 4;
        std::optional<std::uint64_t> at =
            fixedAt(strOffsets, unit.strOffsetsBase + value.number * size, size);
        return at ? stringAt(str, *at) : std::string();
      }
      default:
        return {};
    }
  }

  std::optional<std::uint64_t> addressOf(const Unit& unit, const Value& value) const {
    if (value.kind == Value::Kind::kAddress) return value.number;
    if (value.kind == Value::Kind::kAddressIndex) {
      return fixedAt(addr, unit.addrBase + value.number * unit.encoding.addressSize,
                     unit.encoding.addressSize);
    }
    return std::nullopt;
  }

  bool loadAbbrevs(std::uint64_t offset, std::unordered_map<std::uint64_t, Abbrev>& out) {
    if (!abbrevLoaded) {
      abbrevLoaded = true;
      readSection(abbrev, 0, abbrev.size, abbrevBytes);
    }
    Cursor in(abbrevBytes.data(), abbrevBytes.size());
    in.seek(offset);
    while (in.ok() && !in.atEnd()) {
      const std::uint64_t code = in.uleb();
      if (code == 0) break;
      Abbrev entry;
      entry.tag = in.uleb();
      entry.hasChildren = in.u8() != 0;
      while (in.ok()) {
        AttributeForm attribute;
        attribute.name = in.uleb();
        attribute.form = in.uleb();
        if (attribute.form == kFormImplicitConst) attribute.implicitConst = in.sleb();
        if (attribute.name == 0 && attribute.form == 0) break;
        entry.attributes.push_back(attribute);
      }
      out.emplace(code, std::move(entry));
    }
    return in.ok();
  }

  // Reads the entry at the cursor. False when the bytes cannot be an entry.
  static bool readEntry(Cursor& in, const Unit& unit, Entry& out) {
    out = Entry{};
    out.offset = in.position();
    const std::uint64_t code = in.uleb();
    if (!in.ok()) return false;
    if (code == 0) return true;
    auto found = unit.abbrevs.find(code);
    if (found == unit.abbrevs.end()) return false;
    out.abbrev = &found->second;
    for (const AttributeForm& attribute : out.abbrev->attributes) {
      Value value = readValue(in, attribute.form, attribute.implicitConst, unit.encoding);
      if (!in.ok()) return false;
      switch (attribute.name) {
        case kAtSibling:
          out.sibling = value;
          break;
        case kAtName:
          out.name = value;
          break;
        case kAtLinkageName:
        case kAtMipsLinkageName:
          out.linkageName = value;
          break;
        case kAtLowPc:
          out.lowPc = value;
          break;
        case kAtHighPc:
          out.highPc = value;
          break;
        case kAtRanges:
          out.ranges = value;
          break;
        case kAtAbstractOrigin:
          out.abstractOrigin = value;
          break;
        case kAtDeclarationOf:
          out.declaration = value;
          break;
        case kAtCallFile:
          out.callFile = value;
          break;
        case kAtCallLine:
          out.callLine = value;
          break;
        case kAtStmtList:
          out.stmtList = value;
          break;
        case kAtCompDir:
          out.compDir = value;
          break;
        case kAtStrOffsetsBase:
          out.strOffsetsBase = value;
          break;
        case kAtAddrBase:
          out.addrBase = value;
          break;
        case kAtRnglistsBase:
          out.rnglistsBase = value;
          break;
        default:
          break;
      }
    }
    return true;
  }

  // Reads the whole unit (of .debug_info or .debug_line) that starts at
  // `offset` of `section`, its length field included, into `out`. Returns
  // where the bytes after the length field start, with `dwarf64` set for a
  // 64-bit unit; nullopt when the length runs past the section.
  std::optional<std::size_t> readUnitBytes(const Section& section, std::uint64_t offset,
                                           std::vector<std::uint8_t>& out, bool& dwarf64) const {
    std::vector<std::uint8_t> head;
    if (!readSection(section, offset, 12, head)) return std::nullopt;
    Cursor in(head.data(), head.size());
    std::uint64_t length = in.u32();
    dwarf64 = length == 0xffffffff;
    if (dwarf64) length = in.fixed(8);
    if (!in.ok() || length > section.size - offset - in.position()) return std::nullopt;
    if (!readSection(section, offset, in.position() + length, out)) return std::nullopt;
    return in.position();
  }

  // The unit whose header is at `offset` in .debug_info; null when it cannot be read.
  const Unit* unitAt(std::uint64_t offset) {
    auto cached = units.find(offset);
    if (cached != units.end()) return cached->second.get();
    std::unique_ptr<Unit> unit = loadUnit(offset);
    const Unit* result = unit.get();
    units.emplace(offset, std::move(unit));
    return result;
  }

  std::unique_ptr<Unit> loadUnit(std::uint64_t offset) {
    auto unit = std::make_unique<Unit>();
    unit->offset = offset;
    bool dwarf64 = false;
    std::optional<std::size_t> start = readUnitBytes(info, offset, unit->bytes, dwarf64);
    if (!start) return nullptr;
    Cursor in(unit->bytes.data(), unit->bytes.size());
    in.skip(*start);
    Encoding& encoding = unit->encoding;
    encoding.dwarf64 = dwarf64;
    encoding.version = in.u16();
    std::uint64_t abbrevOffset = 0;
    if (encoding.version >= 5) {
      const std::uint8_t unitType = in.u8();
      encoding.addressSize = in.u8();
      abbrevOffset = in.offset(dwarf64);
      if (unitType != 1 && unitType != 3) return nullptr;  // DW_UT_compile, DW_UT_partial
    } else {
      abbrevOffset = in.offset(dwarf64);
      encoding.addressSize = in.u8();
    }
    if (!in.ok() || encoding.version < 2 || encoding.version > 5 ||
        (encoding.addressSize != 4 && encoding.addressSize != 8)) {
      return nullptr;
    }
    unit->firstEntry = in.position();
    if (!loadAbbrevs(abbrevOffset, unit->abbrevs)) return nullptr;

    Entry root;
    if (!readEntry(in, *unit, root) || root.abbrev == nullptr ||
        (root.abbrev->tag != kTagCompileUnit && root.abbrev->tag != kTagPartialUnit)) {
      return nullptr;
    }
    unit->baseAddress = root.lowPc;
    unit->lineProgram = root.stmtList;
    unit->compDir = root.compDir;
    unit->strOffsetsBase = root.strOffsetsBase.number;
    unit->addrBase = root.addrBase.number;
    unit->rnglistsBase = root.rnglistsBase.number;
    return unit;
  }

  bool rangeListHolds(const Unit& unit, const Value& ranges, std::uint64_t address) const {
    const unsigned addressSize = unit.encoding.addressSize;
    std::uint64_t base = addressOf(unit, unit.baseAddress).value_or(0);
    if (unit.encoding.version < 5) {
      // .debug_ranges: pairs of offsets from the base; a first word of all
      // ones sets a new base; two zeros end the list.
      const std::uint64_t allOnes = addressSize == 8 ? ~std::uint64_t{0} : 0xffffffffu;
      bool holds = false;
      parseWindow(this->ranges, ranges.number, [&](Cursor& in) {
        for (std::uint64_t b = base; in.ok();) {
          const std::uint64_t start = in.fixed(addressSize);
          const std::uint64_t end = in.fixed(addressSize);
          if (!in.ok()) return false;
          if (start == 0 && end == 0) return true;
          if (start == allOnes) {
            b = end;
          } else if (b + start != 0 && b + start <= address && address < b + end) {
            holds = true;
            return true;
          }
        }
        return false;
      });
      return holds;
    }

    std::uint64_t offset = ranges.number;
    if (ranges.kind == Value::Kind::kRangeListIndex) {
      const unsigned size = unit.encoding.dwarf64 ? 8 : 4;
      std::optional<std::uint64_t> relative =
          fixedAt(rnglists, unit.rnglistsBase + ranges.number * size, size);
      if (!relative) return false;
      offset = unit.rnglistsBase + *relative;
    }
    bool holds = false;
    parseWindow(rnglists, offset, [&](Cursor& in) {
      std::uint64_t b = base;
      auto indexed = [&](std::uint64_t index) {
        Value value;
        value.kind = Value::Kind::kAddressIndex;
        value.number = index;
        return addressOf(unit, value);
      };
      auto check = [&](std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
        if (start && end && *start != 0 && *start <= address && address < *end) holds = true;
      };
      while (in.ok() && !holds) {
        switch (in.u8()) {
          case kRleEndOfList:
            return in.ok();
          case kRleBaseAddressx:
            b = indexed(in.uleb()).value_or(b);
            break;
          case kRleStartxEndx: {
            auto start = indexed(in.uleb());
            check(start, indexed(in.uleb()));
            break;
          }
          case kRleStartxLength: {
            auto start = indexed(in.uleb());
            const std::uint64_t length = in.uleb();
            if (start) check(start, *start + length);
            break;
          }
          case kRleOffsetPair: {
            const std::uint64_t start = in.uleb();
            check(b + start, b + in.uleb());
            break;
          }
          case kRleBaseAddress:
            b = in.fixed(addressSize);
            break;
          case kRleStartEnd: {
            const std::uint64_t start = in.fixed(addressSize);
            check(start, in.fixed(addressSize));
            break;
          }
          case kRleStartLength: {
            const std::uint64_t start = in.fixed(addressSize);
            check(start, start + in.uleb());
            break;
          }
          default:
            return true;  // unknown entry: the list cannot be read further
        }
      }
      return holds || in.ok();
    });
    return holds;
  }

  bool entryHolds(const Unit& unit, const Entry& entry, std::uint64_t address) const {
    if (entry.lowPc.present() && entry.highPc.present()) {
      std::optional<std::uint64_t> low = addressOf(unit, entry.lowPc);
      if (!low) return false;
      // high_pc is an address, or (as a constant) the size of the range.
      std::optional<std::uint64_t> high = entry.highPc.kind == Value::Kind::kConstant
                                              ? std::optional(*low + entry.highPc.number)
                                              : addressOf(unit, entry.highPc);
      return high && *low != 0 && *low <= address && address < *high;
    }
    if (entry.ranges.present()) return rangeListHolds(unit, entry.ranges, address);
    return false;
  }

  // The offset of the unit that holds `address`, from .debug_aranges; without
  // that table, from the ranges of each unit's own entry in turn.
  std::optional<std::uint64_t> unitOffsetFor(std::uint64_t address) {
    if (!aranges.present) return unitOffsetByScan(address);
    if (!arangesLoaded) loadAranges();
    auto after =
        std::upper_bound(arangeEntries.begin(), arangeEntries.end(), address,
                         [](std::uint64_t a, const ArangeEntry& entry) { return a < entry.low; });
    if (after == arangeEntries.begin()) return std::nullopt;
    const ArangeEntry& entry = *(after - 1);
    if (address >= entry.high) return std::nullopt;
    return entry.unitOffset;
  }

  void loadAranges() {
    arangesLoaded = true;
    std::vector<std::uint8_t> bytes;
    if (!readSection(aranges, 0, aranges.size, bytes)) return;
    Cursor in(bytes.data(), bytes.size());
    while (in.ok() && !in.atEnd()) {
      const std::size_t setStart = in.position();
      std::uint64_t length = in.u32();
      const bool dwarf64 = length == 0xffffffff;
      if (dwarf64) length = in.fixed(8);
      if (!in.ok() || length > bytes.size() - in.position()) break;
      const std::uint64_t setEnd = in.position() + length;
      in.u16();  // version
      const std::uint64_t unitOffset = in.offset(dwarf64);
      const unsigned addressSize = in.u8();
      const unsigned segmentSize = in.u8();
      if (in.ok() && (addressSize == 4 || addressSize == 8) && segmentSize == 0) {
        // The pairs start at a multiple of their own size from the set's start.
        const std::size_t pair = 2 * addressSize;
        in.skip((pair - (in.position() - setStart) % pair) % pair);
        while (in.ok() && in.position() + pair <= setEnd) {
          const std::uint64_t start = in.fixed(addressSize);
          const std::uint64_t size = in.fixed(addressSize);
          if (start == 0 && size == 0) break;
          if (start != 0 && size != 0) arangeEntries.push_back({start, start + size, unitOffset});
        }
      }
      in.seek(setEnd);
    }
    std::sort(arangeEntries.begin(), arangeEntries.end(),
              [](const ArangeEntry& a, const ArangeEntry& b) { return a.low < b.low; });
  }

  std::optional<std::uint64_t> unitOffsetByScan(std::uint64_t address) {
    for (std::uint64_t offset = 0; offset < info.size;) {
      const Unit* unit = unitAt(offset);
      if (unit == nullptr) return std::nullopt;
      Cursor in(unit->bytes.data(), unit->bytes.size());
      in.seek(unit->firstEntry);
      Entry root;
      if (readEntry(in, *unit, root) && entryHolds(*unit, root, address)) return offset;
      const std::uint64_t next = offset + unit->bytes.size();
      // Only the unit that holds an address is kept.
      units.erase(offset);
      offset = next;
    }
    return std::nullopt;
  }

  // The unit's entries that hold `address`, outermost first: a function, then
  // the calls inlined in it. Walks the unit in order, keeping the path of
  // holding function entries from the unit's entry down. With `skipOthers`,
  // the children of a function that does not hold the address are passed over
  // (through DW_AT_sibling); they can hold it only where a function is defined
  // inside another one's entry (a method of a local class, in full debug
  // information), which a walk without skipping finds.
  std::vector<Entry> holdingFunctions(const Unit& unit, std::uint64_t address,
                                      bool skipOthers) const {
    struct Open {
      int depth;
      Entry entry;
    };
    std::vector<Open> path;
    std::vector<Entry> best;
    Cursor in(unit.bytes.data(), unit.bytes.size());
    in.seek(unit.firstEntry);
    Entry entry;
    if (!readEntry(in, unit, entry) || entry.abbrev == nullptr || !entry.abbrev->hasChildren) {
      return best;
    }
    int depth = 1;
    while (in.ok() && !in.atEnd()) {
      if (!readEntry(in, unit, entry)) break;
      if (entry.abbrev == nullptr) {
        if (--depth <= 0) break;
        continue;
      }
      while (!path.empty() && path.back().depth >= depth) path.pop_back();
      // Once the path that held the address is left, nothing further can hold it.
      if (!best.empty() && path.empty()) break;
      const std::uint64_t tag = entry.abbrev->tag;
      const bool inlined = tag == kTagInlinedSubroutine;
      const bool function = inlined || tag == kTagSubprogram || tag == kTagEntryPoint;
      const bool holds = function && entryHolds(unit, entry, address);
      if (holds) {
        // A function defined inside another is a function of its own.
        if (!inlined) path.clear();
        path.push_back({depth, entry});
        best.clear();
        for (const Open& open : path) best.push_back(open.entry);
      }
      if (!entry.abbrev->hasChildren) continue;
      std::optional<std::size_t> sibling;
      if (skipOthers && function && !holds) sibling = referencedOffset(unit, entry.sibling);
      if (sibling && *sibling > in.position()) {
        in.seek(*sibling);
      } else {
        ++depth;
      }
    }
    return best;
  }

  // The offset in `unit` of the entry that `reference` points at.
  static std::optional<std::size_t> referencedOffset(const Unit& unit, const Value& reference) {
    std::uint64_t offset = 0;
    if (reference.kind == Value::Kind::kUnitReference) {
      offset = reference.number;
    } else if (reference.kind == Value::Kind::kInfoReference && reference.number >= unit.offset) {
      offset = reference.number - unit.offset;
    } else {
      return std::nullopt;
    }
    if (offset < unit.firstEntry || offset >= unit.bytes.size()) return std::nullopt;
    return static_cast<std::size_t>(offset);
  }

  // The linkage name of the entry, else the name of the entry it is an
  // instance or the definition of, else its own plain name.
  std::string nameOf(const Unit& unit, const Entry& entry, int hops) const {
    std::string name = stringOf(unit, entry.linkageName);
    if (!name.empty()) return name;
    for (const Value* reference : {&entry.abstractOrigin, &entry.declaration}) {
      std::optional<std::size_t> at = referencedOffset(unit, *reference);
      if (!at || hops >= kMaxNameHops) continue;
      Cursor in(unit.bytes.data(), unit.bytes.size());
      in.seek(*at);
      Entry referenced;
      if (!readEntry(in, unit, referenced) || referenced.abbrev == nullptr) continue;
      name = nameOf(unit, referenced, hops + 1);
      if (!name.empty()) return name;
    }
    return stringOf(unit, entry.name);
  }

  const LineProgram* lineProgramOf(const Unit& unit) {
    const Value& at = unit.lineProgram;
    if (at.kind != Value::Kind::kSectionOffset && at.kind != Value::Kind::kConstant) return nullptr;
    auto cached = linePrograms.find(at.number);
    if (cached != linePrograms.end()) return cached->second.get();
    std::unique_ptr<LineProgram> program = loadLineProgram(unit, at.number);
    const LineProgram* result = program.get();
    linePrograms.emplace(at.number, std::move(program));
    return result;
  }

  std::unique_ptr<LineProgram> loadLineProgram(const Unit& unit, std::uint64_t offset) const {
    auto program = std::make_unique<LineProgram>();
    bool dwarf64 = false;
    std::optional<std::size_t> start = readUnitBytes(line, offset, program->bytes, dwarf64);
    if (!start) return nullptr;
    Cursor in(program->bytes.data(), program->bytes.size());
    in.skip(*start);
    Encoding& encoding = program->encoding;
    encoding.dwarf64 = dwarf64;
    encoding.version = in.u16();
    encoding.addressSize = unit.encoding.addressSize;
    if (encoding.version >= 5) {
      encoding.addressSize = in.u8();
      in.u8();  // segment selector size
    }
    const std::uint64_t headerLength = in.offset(dwarf64);
    if (headerLength > program->bytes.size() - in.position()) return nullptr;
    const std::uint64_t programStart = in.position() + headerLength;
    program->minInstructionLength = in.u8();
    if (encoding.version >= 4) in.u8();  // maximum operations per instruction
    in.u8();                             // default is_stmt
    program->lineBase = static_cast<std::int8_t>(in.u8());
    program->lineRange = in.u8();
    program->opcodeBase = in.u8();
    if (!in.ok() || encoding.version < 2 || encoding.version > 5 || program->lineRange == 0 ||
        program->opcodeBase == 0 || programStart > program->bytes.size() ||
        (encoding.addressSize != 4 && encoding.addressSize != 8)) {
      return nullptr;
    }
    for (unsigned i = 1; i < program->opcodeBase; ++i) {
      program->standardOpcodeLengths.push_back(in.u8());
    }

    if (encoding.version >= 5) {
      // Each table: its entry format (content type and form pairs), then the entries.
      auto readTable = [&](auto&& take) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> format(in.u8());
        for (auto& [content, form] : format) {
          content = in.uleb();
          form = in.uleb();
        }
        const std::uint64_t count = in.uleb();
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
          const std::size_t before = in.position();
          FileEntry entry;
          for (const auto& [content, form] : format) {
            Value value = readValue(in, form, 0, encoding);
            if (content == kLnctPath) entry.path = value;
            if (content == kLnctDirectoryIndex) entry.directory = value.number;
          }
          if (in.position() == before) return false;  // entries of no size: damage
          take(std::move(entry));
        }
        return in.ok();
      };
      if (!readTable([&](FileEntry e) { program->directories.push_back(e.path); }) ||
          !readTable([&](FileEntry e) { program->files.push_back(std::move(e)); })) {
        return nullptr;
      }
    } else {
      for (std::string_view dir = in.cstring(); in.ok() && !dir.empty(); dir = in.cstring()) {
        Value value;
        value.kind = Value::Kind::kText;
        value.text = dir;
        program->directories.push_back(value);
      }
      for (std::string_view name = in.cstring(); in.ok() && !name.empty(); name = in.cstring()) {
        FileEntry entry;
        entry.path.kind = Value::Kind::kText;
        entry.path.text = name;
        entry.directory = in.uleb();
        in.uleb();  // modification time
        in.uleb();  // size
        program->files.push_back(entry);
      }
      if (!in.ok()) return nullptr;
    }
    program->programStart = static_cast<std::size_t>(programStart);
    return program;
  }

  // The row of `program` that holds `address`: within one sequence, the last
  // row at or below the address, when the next row (or the sequence's end)
  // lies above it.
  static std::optional<Row> rowAt(const LineProgram& program, std::uint64_t address) {
    Cursor in(program.bytes.data(), program.bytes.size());
    in.seek(program.programStart);
    std::uint64_t at = 0;
    Row row{.file = 1, .line = 1};
    std::optional<std::pair<std::uint64_t, Row>> previous;
    std::optional<Row> found;
    // A new row at `at`: the previous one holds the address if it lies between.
    auto emit = [&](bool endOfSequence) {
      if (previous && previous->first <= address && address < at) found = previous->second;
      previous.reset();
      if (!endOfSequence) previous.emplace(at, row);
    };
    const unsigned opcodeBase = program.opcodeBase;
    const std::uint64_t step = program.minInstructionLength;
    while (in.ok() && !in.atEnd() && !found) {
      const std::uint8_t opcode = in.u8();
      if (opcode >= opcodeBase) {
        const unsigned adjusted = opcode - opcodeBase;
        at += (adjusted / program.lineRange) * step;
        row.line += program.lineBase + static_cast<int>(adjusted % program.lineRange);
        emit(false);
      } else if (opcode == 0) {
        const std::uint64_t length = in.uleb();
        const std::size_t start = in.position();
        if (length == 0) continue;
        if (length > program.bytes.size() - start) break;
        const std::uint8_t extended = in.u8();
        if (extended == kLneEndSequence) {
          emit(true);
          at = 0;
          row = Row{.file = 1, .line = 1};
        } else if (extended == kLneSetAddress) {
          at = in.fixed(static_cast<unsigned>(std::min<std::uint64_t>(length - 1, 8)));
        }
        in.seek(start + length);
      } else if (opcode == kLnsCopy) {
        emit(false);
      } else if (opcode == kLnsAdvancePc) {
        at += in.uleb() * step;
      } else if (opcode == kLnsAdvanceLine) {
        row.line += in.sleb();
      } else if (opcode == kLnsSetFile) {
        row.file = in.uleb();
      } else if (opcode == kLnsConstAddPc) {
        at += ((255 - opcodeBase) / program.lineRange) * step;
      } else if (opcode == kLnsFixedAdvancePc) {
        at += in.u16();
      } else {
        // Any other standard opcode: skip its operands, as the header counts them.
        for (unsigned i = 0; i < program.standardOpcodeLengths[opcode - 1]; ++i) in.uleb();
      }
    }
    return found;
  }

  // The path of file `index` of `program`, joined to its directory: DWARF 5
  // counts files and directories from 0 (directory 0 is the compilation
  // directory); earlier versions count from 1, with 0 for the compilation
  // directory.
  std::string fileName(const Unit& unit, const LineProgram& program, std::uint64_t index) const {
    const bool fromZero = program.encoding.version >= 5;
    if (!fromZero && index == 0) return {};
    const std::uint64_t at = fromZero ? index : index - 1;
    if (at >= program.files.size()) return {};
    const FileEntry& file = program.files[at];
    std::string path = stringOf(unit, file.path);
    if (path.empty() || path.front() == '/') return path;
    std::string directory;
    if (fromZero) {
      if (file.directory < program.directories.size()) {
        directory = stringOf(unit, program.directories[file.directory]);
      }
    } else if (file.directory == 0) {
      directory = stringOf(unit, unit.compDir);
    } else if (file.directory - 1 < program.directories.size()) {
      directory = stringOf(unit, program.directories[file.directory - 1]);
    }
    if (directory.empty()) return path;
    return directory + "/" + path;
  }

  const std::vector<std::uint8_t>& symbols() {
    if (!symtabLoaded) {
      symtabLoaded = true;
      readSection(symtab, 0, symtab.size, symtabBytes);
    }
    return symtabBytes;
  }
};

DebugInfo::DebugInfo(std::unique_ptr<State> state) : state_(std::move(state)) {}
DebugInfo::DebugInfo(DebugInfo&&) noexcept = default;
DebugInfo& DebugInfo::operator=(DebugInfo&&) noexcept = default;
DebugInfo::~DebugInfo() = default;

std::optional<DebugInfo> DebugInfo::open(const base::FileSystem& files, const std::string& path) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  auto state = std::make_unique<State>();
  base::Result<std::unique_ptr<base::RandomAccessFile>> file = files.openRandomAccess(path);
  if (!file) return std::nullopt;
  state->file = std::move(*file);
  state->fileSize = state->file->size();

  std::vector<std::uint8_t> bytes;
  Elf64_Ehdr header{};
  if (!state->readAt(0, sizeof header, bytes)) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff == 0) {
    return std::nullopt;
  }
  // With many sections the count and the names' section index live in the
  // first section header.
  Elf64_Shdr first{};
  if (!state->readAt(header.e_shoff, sizeof first, bytes)) return std::nullopt;
  std::memcpy(&first, bytes.data(), sizeof first);
  const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t namesIndex =
      header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  if (count == 0 || count > (1u << 20) ||
      !state->readAt(header.e_shoff, count * sizeof(Elf64_Shdr), bytes)) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(count);
  std::memcpy(sections.data(), bytes.data(), bytes.size());
  if (namesIndex >= count) return std::nullopt;
  std::vector<std::uint8_t> names;
  if (!state->readAt(sections[namesIndex].sh_offset, sections[namesIndex].sh_size, names)) {
    return std::nullopt;
  }

  const std::pair<std::string_view, Section State::*> kDebugSections[] = {
      {".debug_info", &State::info},
      {".debug_abbrev", &State::abbrev},
      {".debug_line", &State::line},
      {".debug_str", &State::str},
      {".debug_line_str", &State::lineStr},
      {".debug_ranges", &State::ranges},
      {".debug_rnglists", &State::rnglists},
      {".debug_aranges", &State::aranges},
      {".debug_str_offsets", &State::strOffsets},
      {".debug_addr", &State::addr},
  };
  auto usable = [&](const Elf64_Shdr& section) {
    // Compressed sections would have to be inflated whole: taken as absent.
    return section.sh_type != SHT_NOBITS && (section.sh_flags & SHF_COMPRESSED) == 0 &&
           section.sh_offset <= state->fileSize &&
           section.sh_size <= state->fileSize - section.sh_offset;
  };
  auto toSection = [](const Elf64_Shdr& section) {
    return Section{.offset = section.sh_offset, .size = section.sh_size, .present = true};
  };
  for (const Elf64_Shdr& section : sections) {
    if (!usable(section) || section.sh_name >= names.size()) continue;
    const char* start = reinterpret_cast<const char*>(names.data()) + section.sh_name;
    const std::string_view name(start, strnlen(start, names.size() - section.sh_name));
    for (const auto& [debugName, member] : kDebugSections) {
      if (name == debugName) (*state).*member = toSection(section);
    }
    if (section.sh_type == SHT_SYMTAB && section.sh_link < count &&
        usable(sections[section.sh_link])) {
      state->symtab = toSection(section);
      state->strtab = toSection(sections[section.sh_link]);
    }
  }
  return DebugInfo(std::move(state));
}

std::vector<SourceCall> DebugInfo::callsAt(std::uint64_t address) {
  State& s = *state_;
  std::vector<SourceCall> calls;
  if (!s.info.present) return calls;
  std::optional<std::uint64_t> unitOffset = s.unitOffsetFor(address);
  if (!unitOffset) return calls;
  const Unit* unit = s.unitAt(*unitOffset);
  if (unit == nullptr) return calls;

  std::vector<Entry> functions = s.holdingFunctions(*unit, address, /*skipOthers=*/true);
  if (functions.empty()) functions = s.holdingFunctions(*unit, address, /*skipOthers=*/false);
  const LineProgram* program = s.lineProgramOf(*unit);
  std::optional<Row> row = program != nullptr ? State::rowAt(*program, address) : std::nullopt;

  SourceCall innermost;
  if (row) {
    innermost.file = s.fileName(*unit, *program, row->file);
    if (row->line > 0) innermost.line = static_cast<std::size_t>(row->line);
  }
  if (functions.empty()) {
    if (row) calls.push_back(std::move(innermost));
    return calls;
  }
  for (std::size_t i = functions.size(); i-- > 0;) {
    SourceCall call;
    if (i + 1 == functions.size()) {
      call = innermost;
    } else {
      // The place in this function of the call inlined into it.
      const Entry& inner = functions[i + 1];
      if (program != nullptr && inner.callFile.kind == Value::Kind::kConstant) {
        call.file = s.fileName(*unit, *program, inner.callFile.number);
      }
      if (inner.callLine.kind == Value::Kind::kConstant) {
        call.line = static_cast<std::size_t>(inner.callLine.number);
      }
    }
    call.function = s.nameOf(*unit, functions[i], 0);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string DebugInfo::symbolAt(std::uint64_t address) {
  State& s = *state_;
  const std::vector<std::uint8_t>& table = s.symbols();
  for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table.size(); at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol{};
    std::memcpy(&symbol, table.data() + at, sizeof symbol);
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
        symbol.st_shndx >= SHN_LORESERVE || symbol.st_size == 0) {
      continue;
    }
    if (symbol.st_value <= address && address - symbol.st_value < symbol.st_size) {
      return s.stringAt(s.strtab, symbol.st_name);
    }
  }
  return {};
}

}  // namespace diag
