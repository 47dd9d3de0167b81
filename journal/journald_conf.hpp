// journald's settings, read from the texts of its settings files the way
// systemd's configuration parser reads them (measured against journald 252,
// 257 and 262, which agree on every case of tests/journal/journald_conf_test.cpp):
//
//   - a line ends at a run of line ends holding each of LF and CR at most
//     once, in either order, and closed by a NUL if one follows (LF, CR,
//     CR LF, LF CR, NUL, CR NUL, LF NUL, CR LF NUL each end one line; LF LF
//     ends two); a line whose first non-blank byte is '#' or ';' is a
//     comment, even amid a continuation;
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
//     characters, a line that is not UTF-8, a line of 1 MiB or more and a
//     continued line of more than 1 MiB stop the reading: what came before
//     counts, the rest of that file and every later file are not read. A
//     file's size is no limit.
//
//   std::vector<std::string_view> texts = {mainFile, dropIn1, dropIn2};
//   journal::JournaldSettings settings = journal::parseJournaldConf(texts);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
  std::optional<std::uint64_t> systemKeepFree;
  std::optional<std::uint64_t> runtimeKeepFree;

  friend bool operator==(const JournaldSettings&, const JournaldSettings&) = default;
};

// A size as systemd's parse_size reads it in powers of 1024: one or more
// numbers, each with an optional fraction and an optional unit of B, K, M, G,
// T, P or E, units in falling order ("1M 512K"), summed; blanks before
// numbers and units, and a '+' sign, allowed. Nothing when the text is not
// such a size, is negative, or is 16 EiB or more ("15.9999E", "16E").
std::optional<std::uint64_t> parseSize(std::string_view text);

// Reads journald's settings files in the order journald reads them (the main
// file, then the drop-ins), each whole or in pieces, later assignments
// replacing earlier ones. Once journald would stop reading, the rest counts
// for nothing.
//
//   JournaldConfReader reader;
//   reader.read(piece1); reader.read(piece2); reader.endFile();
//   if (reader.stopped()) ...  // later files need not be read
class JournaldConfReader {
 public:
  // Lines longer than this stop journald's reading.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Reads the next bytes of the current file.
  void read(std::string_view bytes);
  // Ends the current file (its last line, a pending continuation); the next
  // read() starts the next file.
  void endFile();
  // Stops the reading where journald fails to read a file (a directory in
  // place of its main file): nothing later counts.
  void stop() { stopped_ = true; }
  // Whether journald stops reading at or before this point.
  bool stopped() const { return stopped_; }
  // What has been read so far.
  const JournaldSettings& settings() const { return settings_; }

 private:
  static constexpr unsigned kLineFeedEnd = 1;
  static constexpr unsigned kCarriageReturnEnd = 2;
  static constexpr unsigned kNulEnd = 4;
  static unsigned lineEndOf(char c);
  void endLine();
  void readLogicalLine(std::string_view line);

  JournaldSettings settings_;
  bool stopped_ = false;
  std::string line_;          // the current line, its line ends left out
  bool lineStarted_ = false;  // a byte of the current line has been read
  unsigned lineEnds_ = 0;     // the line ends read after it
  std::optional<std::string> continuation_;
  bool byteOrderMarkSeen_ = false;
  bool inJournal_ = false;
};

// The settings that `texts`, journald's settings files in the order it reads
// them, hold (JournaldConfReader on each text whole).
JournaldSettings parseJournaldConf(std::span<const std::string_view> texts);

}  // namespace journal
