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
// then each entry field once. For example PRIORITY 6 and the 17-byte message
// "line one\nline two" give
//
//   "PRIORITY=6\n"                                                  11 bytes
//   "MESSAGE\n" "\x11\0\0\0\0\0\0\0" "line one\nline two" "\n"   34 bytes
#include "journal/entry.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace journal {
namespace {

constexpr std::size_t kLengthBytes = 8;

bool needsLength(std::string_view value) { return value.find('\n') != std::string_view::npos; }

std::size_t recordSize(std::string_view name, std::string_view value) {
  // NAME '=' VALUE '\n', or NAME '\n' LEN VALUE '\n'.
  std::size_t size = name.size() + 1 + value.size() + 1;
  if (needsLength(value)) size += kLengthBytes;
  return size;
}

void appendRecord(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (!needsLength(value)) {
    out += '=';
  } else {
    out += '\n';
    std::uint64_t length = value.size();
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
      out += static_cast<char>(length & 0xff);
      length >>= 8;
    }
  }
  out += value;
  out += '\n';
}

}  // namespace

bool isValidFieldName(std::string_view name) {
  if (name.empty() || name.front() == '_') return false;
  for (char c : name) {
    if (!base::isAsciiUpper(c) && !base::isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

base::Result<std::string> buildEntry(std::string_view message, int priority,
                                     const std::map<std::string, std::string>& fields) {
  if (priority < 0 || priority > 7) {
    return std::unexpected(base::Failure("invalid journal priority " + std::to_string(priority),
                                         kEntryErrorType));
  }
  const char digit[1] = {static_cast<char>('0' + priority)};
  const std::string_view priorityText(digit, 1);

  std::size_t size = recordSize("PRIORITY", priorityText) + recordSize("MESSAGE", message);
  for (const auto& [name, value] : fields) {
    if (!isValidFieldName(name)) {
      return std::unexpected(
          base::Failure("invalid journal field name: " + name, kEntryErrorType));
    }
    size += recordSize(name, value);
  }

  // A body of hundreds of MiB is ordinary input here; running out of memory
  // for its copy is a failure of this entry, not of the process.
  std::string entry;
  try {
    entry.reserve(size);
  } catch (const std::exception&) {
    return std::unexpected(
        base::Failure("build journal entry: " + base::systemText(ENOMEM), kEntryErrorType));
  }
  appendRecord(entry, "PRIORITY", priorityText);
  appendRecord(entry, "MESSAGE", message);
  for (const auto& [name, value] : fields) appendRecord(entry, name, value);
  return entry;
}

}  // namespace journal
