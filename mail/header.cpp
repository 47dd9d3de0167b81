// Reading the header block.
//
// Lines end at LF or CR LF; a CR anywhere else is an ordinary byte. A line
// that begins with a space or tab continues the line before it: its leading
// blanks are dropped and the rest is joined with one space, so a line of
// blanks alone adds one space and does not end the block. Each physical line
// loses its blanks at both ends before joining. The joined (logical) line is
// split at its first colon: the name is put in canonical form (an empty name
// drops the line), the value loses its leading blanks. An empty line ends the
// block; so does the end of input, which is an error ("EOF") only when no
// field was stored yet.
//
// Nothing here is bounded, so every step is linear: a line is found with
// memchr over bytes not yet searched, physical lines are appended to the
// logical line in place, and the logical line becomes the stored value by
// moving it.
#include "mail/header.hpp"

#include <errno.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "diag/errors.hpp"

namespace mail {
namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr char kParseError[] = "mail::ParseError";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The token characters of RFC 7230.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void trimTrailingBlanks(std::string& text, size_t from) {
  size_t end = text.size();
  while (end > from && isBlank(text[end - 1])) --end;
  text.resize(end);
}

// Buffered line reading over a ByteSource. Remembers the end of input, so the
// source is never asked again once it has reported it (a terminal would wait
// for a second end-of-file).
class LineReader {
 public:
  explicit LineReader(ByteSource& source)
      : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

  // Appends the next line, without its line end, to `line`. Returns false when
  // no byte was left.
  diag::Result<bool> appendLine(std::string& line) {
    const size_t base = line.size();
    bool any = false;
    for (;;) {
      if (begin_ == end_) {
        diag::Result<bool> filled = fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) return any;
      }
      any = true;
      const char* start = buffer_.get() + begin_;
      const size_t available = end_ - begin_;
      const void* lf = std::memchr(start, '\n', available);
      if (lf == nullptr) {
        line.append(start, available);
        begin_ = end_;
        continue;
      }
      const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start);
      line.append(start, length);
      begin_ += length + 1;
      // The CR of a CR LF may have come with an earlier read.
      if (line.size() > base && line.back() == '\r') line.pop_back();
      return true;
    }
  }

  // The next byte without taking it, or -1 at the end of input.
  diag::Result<int> peek() {
    if (begin_ == end_) {
      diag::Result<bool> filled = fill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return -1;
    }
    return static_cast<unsigned char>(buffer_[begin_]);
  }

  // Takes the spaces and tabs that come next; returns how many.
  diag::Result<size_t> skipBlanks() {
    size_t count = 0;
    for (;;) {
      diag::Result<int> next = peek();
      if (!next) return std::unexpected(next.error());
      if (*next != ' ' && *next != '\t') return count;
      ++begin_;
      ++count;
    }
  }

  std::string takeBuffered() {
    std::string rest(buffer_.get() + begin_, end_ - begin_);
    begin_ = end_;
    return rest;
  }

  bool inputEnded() const { return ended_; }

 private:
  // Refills the empty buffer; false at the end of input.
  diag::Result<bool> fill() {
    if (ended_) return false;
    diag::Result<size_t> n = source_.read(buffer_.get(), kReadSize);
    if (!n) return std::unexpected(n.error());
    begin_ = 0;
    end_ = *n;
    if (*n == 0) ended_ = true;
    return *n > 0;
  }

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

diag::Result<Message> readHeaderBlock(ByteSource& source) {
  LineReader in(source);

  diag::Result<int> first = in.peek();
  if (!first) return std::unexpected(first.error());
  if (*first == ' ' || *first == '\t') {
    std::string line;
    diag::Result<bool> read = in.appendLine(line);
    if (!read) return std::unexpected(read.error());
    return std::unexpected(diag::Failure("malformed initial line: " + line, kParseError));
  }

  Message message;
  bool stored = false;
  for (;;) {
    // A logical line never begins with a blank: such a line would have been
    // taken as a continuation (or rejected above, at the start of input).
    std::string logical;
    diag::Result<bool> read = in.appendLine(logical);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      if (!stored) return std::unexpected(diag::Failure("EOF", "mail::EndOfInput"));
      break;
    }
    if (logical.empty()) break;
    trimTrailingBlanks(logical, 0);

    for (;;) {
      diag::Result<size_t> blanks = in.skipBlanks();
      if (!blanks) return std::unexpected(blanks.error());
      if (*blanks == 0) break;
      logical += ' ';
      const size_t base = logical.size();
      diag::Result<bool> more = in.appendLine(logical);
      if (!more) return std::unexpected(more.error());
      trimTrailingBlanks(logical, base);
    }

    const size_t colon = logical.find(':');
    if (colon == std::string::npos) {
      return std::unexpected(diag::Failure("malformed header line: " + logical, kParseError));
    }
    std::string name = canonicalFieldName(std::string_view(logical).substr(0, colon));
    if (name.empty()) continue;
    size_t valueStart = colon + 1;
    while (valueStart < logical.size() && isBlank(logical[valueStart])) ++valueStart;
    logical.erase(0, valueStart);
    message.header[std::move(name)].push_back(std::move(logical));
    stored = true;
  }

  message.readAhead = in.takeBuffered();
  message.inputEnded = in.inputEnded();
  return message;
}

}  // namespace

std::string canonicalFieldName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

diag::Result<Message> readMessage(ByteSource& source) {
  // A header block has no size limit, so memory may run out on the way.
  try {
    return readHeaderBlock(source);
  } catch (const std::bad_alloc&) {
    return std::unexpected(diag::Failure(diag::systemText(ENOMEM), "mail::OutOfMemory"));
  } catch (const std::length_error&) {
    return std::unexpected(diag::Failure(diag::systemText(ENOMEM), "mail::OutOfMemory"));
  }
}

std::string headerValue(const HeaderBlock& header, std::string_view name) {
  auto it = header.find(canonicalFieldName(name));
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace mail
