// Journal entry records, as the journal's native protocol reads them.
//
// An entry is a run of field records, one after another, nothing between or
// around them. A record takes one of two forms, chosen only by whether the
// value holds a line feed (0x0A):
//
//   plain            NAME '=' VALUE '\n'
//   length-prefixed  NAME '\n' LEN VALUE '\n'
//
// where LEN is the value's length in bytes (the final '\n' not counted) as an
// unsigned 64-bit little-endian integer. Nothing is escaped: NUL, CR and every
// other byte go through as they are, in either form. A plain record ends at
// the first line feed, so a value holding one has to carry its length.
//
// quillpost writes PRIORITY first (a single decimal digit), MESSAGE second,
// then each entry field once. The entry is kept as a list of pieces: the
// framing of each record in a small buffer of its own, the values where the
// caller holds them, so that the socket sends it with one scatter write. For
// example PRIORITY 6 and the 17-byte message "line one\nline two" give
//
//   "PRIORITY=6\n"                                                  11 bytes
//   "MESSAGE\n" "\x11\0\0\0\0\0\0\0" "line one\nline two" "\n"   34 bytes
#include "journal/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace journal {
namespace {

constexpr std::size_t kLengthBytes = 8;

// One record after PRIORITY: a name, a value and whether the value holds a
// line feed, which makes the record length-prefixed (looked up once, since a
// message may be hundreds of MiB).
struct Record {
  std::string_view name;
  std::string_view value;
  bool lengthPrefixed;

  Record(std::string_view n, std::string_view v)
      : name(n), value(v), lengthPrefixed(v.find('\n') != std::string_view::npos) {}

  // The bytes before the value: NAME '=', or NAME '\n' LEN.
  std::size_t prefixSize() const { return name.size() + 1 + (lengthPrefixed ? kLengthBytes : 0); }

  // Writes the prefix at `out`; returns its end.
  char* writePrefix(char* out) const {
    out = std::copy(name.begin(), name.end(), out);
    if (!lengthPrefixed) {
      *out++ = '=';
      return out;
    }
    *out++ = '\n';
    std::uint64_t length = value.size();
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
      *out++ = static_cast<char>(length & 0xff);
      length >>= 8;
    }
    return out;
  }
};

constexpr std::string_view kLineFeed = "\n";

}  // namespace

bool isValidFieldName(std::string_view name) {
  if (name.empty() || name.front() == '_') return false;
  for (char c : name) {
    if (!base::isAsciiUpper(c) && !base::isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

std::string Entry::bytes() const {
  std::string out;
  out.reserve(size_);
  for (std::string_view piece : pieces_) out += piece;
  return out;
}

base::Result<Entry> buildEntry(std::string_view message, int priority,
                               const std::map<std::string, std::string>& fields) {
  if (priority < 0 || priority > 7) {
    return std::unexpected(
        base::Failure("invalid journal priority " + std::to_string(priority), kEntryErrorType));
  }
  std::vector<Record> records;
  records.reserve(1 + fields.size());
  records.emplace_back("MESSAGE", message);
  for (const auto& [name, value] : fields) {
    if (!isValidFieldName(name)) {
      return std::unexpected(base::Failure("invalid journal field name: " + name, kEntryErrorType));
    }
    records.emplace_back(name, value);
  }

  // PRIORITY=D '\n' stands whole in the framing; every other record is its
  // prefix there, then its value and a line feed.
  constexpr std::size_t kPrioritySize = std::string_view("PRIORITY=0\n").size();
  std::size_t framingSize = kPrioritySize;
  std::size_t size = kPrioritySize;
  for (const Record& record : records) {
    framingSize += record.prefixSize();
    size += record.prefixSize() + record.value.size() + 1;
  }

  Entry entry;
  try {
    entry.framing_ = std::make_unique_for_overwrite<char[]>(framingSize);
    entry.pieces_.reserve(1 + 3 * records.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        base::Failure("build journal entry: " + base::systemText(ENOMEM), kEntryErrorType));
  }
  char* out = entry.framing_.get();
  out = std::copy_n("PRIORITY=", 9, out);
  *out++ = static_cast<char>('0' + priority);
  *out++ = '\n';
  entry.pieces_.emplace_back(entry.framing_.get(), kPrioritySize);
  for (const Record& record : records) {
    char* const start = out;
    out = record.writePrefix(out);
    entry.pieces_.emplace_back(start, static_cast<std::size_t>(out - start));
    if (!record.value.empty()) entry.pieces_.push_back(record.value);
    entry.pieces_.push_back(kLineFeed);
  }
  entry.size_ = size;
  return entry;
}

}  // namespace journal
