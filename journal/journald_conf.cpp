/*
 * Turns the bytes of journald's settings files into a JournaldSettings. The reader's read() cuts
 * the bytes into physical lines, endLine() drops comments and joins continuations, and
 * readLogicalLine() tracks the section and hands each key and value of "[Journal]" to assign().
 * Sizes go through parseSize(), which keeps no state and can be called on its own. Line,
 * continuation and section state last for one file, so endFile() must follow each file's bytes.
 * The settings and `stopped_` carry over from file to file, and once `stopped_` is set the
 * settings no longer change.
 */
#include "journal/journald_conf.hpp"

#include <limits>
#include <string>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace journal {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

std::string_view strip(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// strtoull's C-locale white space, which it skips before a number.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Number {
  std::uint64_t value;
  std::size_t end;  // where the digits end
};

// strtoull(text + at, &end, 10): blanks, a sign, digits. Nothing when no digit
// follows (end == at) or the number overflows; a '-' negates as strtoull does.
std::optional<Number> readNumber(std::string_view text, std::size_t at, bool& overflow) {
  std::size_t i = at;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  std::uint64_t value = 0;
  overflow = false;
  for (; i < text.size() && base::isAsciiDigit(text[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before the multiplication, which would wrap: after 1844674407370955161 a digit 5
    // still fits (2^64 - 1), a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (i == digits) return std::nullopt;
  // An overflowing number is returned too, wrapped, so the caller must test `overflow` before
  // using the value.
  return Number{negative ? 0 - value : value, i};
}

struct Unit {
  std::string_view suffix;
  std::uint64_t factor;
};
// The order matters: parseSize searches from a rising index, which makes units fall, and the empty
// suffix matches any text, so it must stay last.
constexpr Unit kUnits[] = {
    {"E", std::uint64_t{1} << 60},
    {"P", std::uint64_t{1} << 50},
    {"T", std::uint64_t{1} << 40},
    {"G", std::uint64_t{1} << 30},
    {"M", std::uint64_t{1} << 20},
    {"K", std::uint64_t{1} << 10},
    {"B", 1},
    {"", 1},
};

// journald keeps an unset size as the largest 64-bit number: a setting of
// that number is no setting (journald's default applies), even after another.
constexpr std::uint64_t kUnsetSize = UINT64_MAX;

// Takes one setting whose value is a size; an invalid value keeps the old one.
void setSize(std::optional<std::uint64_t>& setting, std::string_view value) {
  const std::optional<std::uint64_t> size = parseSize(value);
  if (!size) return;
  setting = *size == kUnsetSize ? std::nullopt : size;
}

void setStorage(std::optional<Storage>& setting, std::string_view value) {
  if (value == "volatile") setting = Storage::kVolatile;
  if (value == "persistent") setting = Storage::kPersistent;
  if (value == "auto") setting = Storage::kAuto;
  if (value == "none") setting = Storage::kNone;
}

void assign(JournaldSettings& settings, std::string_view key, std::string_view value) {
  if (key == "Storage") setStorage(settings.storage, value);
  if (key == "SystemMaxUse") setSize(settings.systemMaxUse, value);
  if (key == "SystemMaxFileSize") setSize(settings.systemMaxFileSize, value);
  if (key == "RuntimeMaxUse") setSize(settings.runtimeMaxUse, value);
  if (key == "RuntimeMaxFileSize") setSize(settings.runtimeMaxFileSize, value);
  if (key == "SystemKeepFree") setSize(settings.systemKeepFree, value);
  if (key == "RuntimeKeepFree") setSize(settings.runtimeKeepFree, value);
}

// A section name journald accepts: no control characters, quotes or backslashes.
bool isSafeSectionName(std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte > 0 && byte < ' ') || byte == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Adds up number-and-unit terms. "1M 512K" gives 1048576, then 524288, in total 1572864. The loop
// body runs at least once, so an empty text fails for want of a digit.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t total = 0;
  std::size_t unitFrom = 0;  // units must fall
  std::size_t at = 0;
  do {
    at = std::min(text.find_first_not_of(kWhiteSpace, at), text.size());
    bool overflow = false;
    const std::optional<Number> whole = readNumber(text, at, overflow);
    if (!whole || overflow) return std::nullopt;
    // `whole` is set, so a digit follows and text[at] is in range. Even "-0" is refused here.
    if (text[at] == '-') return std::nullopt;
    std::size_t i = whole->end;
    double fraction = 0;
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (i < text.size() && base::isAsciiDigit(text[i])) {
        const std::optional<Number> part = readNumber(text, i, overflow);
        if (overflow) return std::nullopt;
        // The digits are read as a whole number, then divided by 10 once per digit: ".05" is 5,
        // then 0.5, then 0.05. A dot with no digit after it adds nothing.
        fraction = static_cast<double>(part->value);
        for (; i < part->end; ++i) fraction /= 10;
      }
    }
    i = std::min(text.find_first_not_of(kWhiteSpace, i), text.size());
    std::size_t unit = unitFrom;
    while (unit < std::size(kUnits) && !text.substr(i).starts_with(kUnits[unit].suffix)) ++unit;
    if (unit >= std::size(kUnits)) return std::nullopt;
    const std::uint64_t factor = kUnits[unit].factor;
    // A fraction counts as one more whole unit, so "15.5E" is refused (16 > 15) while "15E"
    // passes.
    if (whole->value + (fraction > 0 ? 1 : 0) > UINT64_MAX / factor) return std::nullopt;
    const std::uint64_t part =
        whole->value * factor + static_cast<std::uint64_t>(fraction * static_cast<double>(factor));
    if (part > UINT64_MAX - total) return std::nullopt;
    total += part;
    at = i + kUnits[unit].suffix.size();
    // No unit can come twice: "1K 1K" fails, and so does "1 2", since the unitless first number
    // uses up the last table row.
    unitFrom = unit + 1;
  } while (at < text.size());
  return total;
}

// A line is closed only when a later byte shows that its run of line ends is over. The state lives
// in members, so a CR LF split between two calls still ends one line.
void JournaldConfReader::read(std::string_view bytes) {
  for (char c : bytes) {
    if (stopped_) return;
    const unsigned end = lineEndOf(c);
    // A line ends after a NUL, before the first byte that ends no line, and
    // before a second CR or LF of the same run.
    if (lineStarted_ &&
        ((lineEnds_ & kNulEnd) != 0 || (end == 0 && lineEnds_ != 0) || (end & lineEnds_) != 0)) {
      endLine();
      if (stopped_) return;
    }
    lineStarted_ = true;
    if (end != 0) {
      lineEnds_ |= end;
      continue;
    }
    line_.push_back(c);
    if (line_.size() >= kMaxLineBytes) stopped_ = true;
  }
}

void JournaldConfReader::endFile() {
  // The last line goes first, since it may complete the pending continuation, or become one, that
  // the next step reads.
  if (!stopped_ && lineStarted_) endLine();
  if (!stopped_ && continuation_) readLogicalLine(*continuation_);
  line_.clear();
  continuation_.reset();
  lineStarted_ = false;
  lineEnds_ = 0;
  byteOrderMarkSeen_ = false;
  inJournal_ = false;
}

unsigned JournaldConfReader::lineEndOf(char c) {
  if (c == '\n') return kLineFeedEnd;
  if (c == '\r') return kCarriageReturnEnd;
  if (c == '\0') return kNulEnd;
  return 0;
}

void JournaldConfReader::endLine() {
  std::string line = std::move(line_);
  line_.clear();
  lineStarted_ = false;
  lineEnds_ = 0;

  const std::size_t first = line.find_first_not_of(kWhiteSpace);
  if (first != std::string::npos && (line[first] == '#' || line[first] == ';')) return;
  // The mark is removed once per file, from the first line that begins with it.
  if (!byteOrderMarkSeen_ && line.starts_with(kByteOrderMark)) {
    line.erase(0, kByteOrderMark.size());
    byteOrderMarkSeen_ = true;
  }
  if (continuation_ && continuation_->size() + line.size() > kMaxLineBytes) {
    stopped_ = true;
    return;
  }
  // From here `logical` refers either to the stored continuation, now extended, or to the local
  // line.
  std::string& logical = continuation_ ? continuation_->append(line) : line;
  bool escaped = false;
  // Ends true only for an odd run of trailing backslashes: each second one is escaped by the one
  // before.
  for (char c : logical) escaped = !escaped && c == '\\';
  if (escaped) {
    logical.back() = ' ';
    if (!continuation_) continuation_ = std::move(line);
    return;
  }
  // Must come before the reset, as `logical` may refer into `continuation_`.
  readLogicalLine(logical);
  continuation_.reset();
}

void JournaldConfReader::readLogicalLine(std::string_view line) {
  line = strip(line);
  if (line.empty()) return;
  // Checked ahead of the section, so invalid text stops the reading in sections that are otherwise
  // passed over too.
  if (!base::isValidUtf8(line)) {
    stopped_ = true;
    return;
  }
  if (line.front() == '[') {
    // For a lone "[" the length wraps around and substr clips it to an empty name; the test below
    // then stops the reading.
    const std::string_view name = line.substr(1, line.size() - 2);
    if (line.back() != ']' || line.size() < 2 || !isSafeSectionName(name)) {
      stopped_ = true;
      return;
    }
    inJournal_ = name == "Journal";
    return;
  }
  const std::size_t equals = line.find('=');
  // Such lines are skipped without stopping the reading, unlike a malformed section header.
  if (!inJournal_ || equals == std::string_view::npos || equals == 0) return;
  assign(settings_, strip(line.substr(0, equals)), strip(line.substr(equals + 1)));
}

JournaldSettings parseJournaldConf(std::span<const std::string_view> texts) {
  JournaldConfReader reader;
  for (std::string_view text : texts) {
    // Closing each text keeps a last line without a line end from running into the next text,
    // which also starts outside any section.
    reader.read(text);
    reader.endFile();
  }
  return reader.settings();
}

}  // namespace journal
