// journald's settings, read from the texts of its settings files the way
// systemd's configuration parser reads them (measured against journald 252,
// 257 and 262, which agree on every case of tests/journal/journald_conf_test.cpp):
//
//   - lines end at LF, CR LF, CR or NUL; a line whose first non-blank byte is
//     '#' or ';' is a comment, even amid a continuation;
//   - a line ending in an odd number of backslashes continues on the next one,
//     the last backslash becoming a blank;
//   - blanks (space, tab, CR, LF) around a line, a key and a value are
//     dropped; a UTF-8 byte order mark opens a file;
//   - "[Journal]" opens the section read; other sections and assignments
//     before any section are passed over; keys are compared exactly;
//   - a value that does not parse, an empty one included, leaves the earlier
//     value in place; quotes are not taken away (a quoted size is invalid);
//   - a size of 18446744073709551615 (2^64 - 1, journald's mark of an unset
//     size) unsets the setting: journald's default applies;
//   - a section header without its "]" or with quotes, backslashes or control
//     characters, and a line that is not UTF-8, stop the reading: the rest of
//     that file and every later file are not read.
//
//   std::vector<std::string_view> texts = {mainFile, dropIn1, dropIn2};
//   journal::JournaldSettings settings = journal::parseJournaldConf(texts);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace journal {

enum class Storage { kVolatile, kPersistent, kAuto, kNone };

// The settings the journal's size limits rest on; nothing where the files
// leave a setting unset (journald's default then applies).
struct JournaldSettings {
  std::optional<Storage> storage;
  std::optional<std::uint64_t> systemMaxUse;
  std::optional<std::uint64_t> systemMaxFileSize;
  std::optional<std::uint64_t> runtimeMaxUse;
  std::optional<std::uint64_t> runtimeMaxFileSize;

  friend bool operator==(const JournaldSettings&, const JournaldSettings&) = default;
};

// A size as systemd's parse_size reads it in powers of 1024: one or more
// numbers, each with an optional fraction and an optional unit of B, K, M, G,
// T, P or E, units in falling order ("1M 512K"), summed; blanks before
// numbers and units, and a '+' sign, allowed. Nothing when the text is not
// such a size, is negative, or is 16 EiB or more ("15.9999E", "16E").
std::optional<std::uint64_t> parseSize(std::string_view text);

// Reads the texts of journald's settings files in the order journald reads
// them (the main file, then the drop-ins), later assignments replacing
// earlier ones.
JournaldSettings parseJournaldConf(std::span<const std::string_view> texts);

}  // namespace journal
