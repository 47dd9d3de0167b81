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
#include "mail/reader.hpp"

#include <errno.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "mail/body.hpp"

namespace mail {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

void trimTrailingBlanks(std::string& text, std::size_t from) {
  std::size_t end = text.size();
  while (end > from && base::isBlank(text[end - 1])) --end;
  text.resize(end);
}

base::Failure outOfMemory() { return base::Failure(base::systemText(ENOMEM), kOutOfMemoryType); }

}  // namespace

MailReader::MailReader(std::unique_ptr<ByteSource> source, std::uint64_t maxBytes,
                       HeaderlessInput headerless)
    : source_(std::make_unique<LimitedSource>(std::move(source), maxBytes)),
      headerless_(headerless),
      buffer_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

base::Result<bool> MailReader::readMore() {
  if (ended_ || end_ == kReadSize) return false;
  base::Result<std::size_t> n = source_->read(buffer_.get() + end_, kReadSize - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) ended_ = true;
  end_ += *n;
  return *n > 0;
}

base::Result<bool> MailReader::startsWithHeaderBlock() {
  // A field name is printable ASCII but ":" (RFC 5322's ftext); the answer
  // comes at the first byte that is not part of one. A first line that fills
  // the buffer without a colon is no header field.
  for (std::size_t i = begin_;; ++i) {
    while (i >= end_) {
      base::Result<bool> more = readMore();
      if (!more) return std::unexpected(more.error());
      // No input at all is for the header block to report ("EOF").
      if (!*more) return i == begin_;
    }
    const char c = buffer_[i];
    if (i == begin_ && c == '\n') return true;
    if (i == begin_ && c == '\r') {
      while (i + 1 >= end_) {
        base::Result<bool> more = readMore();
        if (!more) return std::unexpected(more.error());
        if (!*more) return false;
      }
      return buffer_[i + 1] == '\n';  // CR LF is an empty line
    }
    if (c == ':') return i > begin_;
    if (c < 33 || c > 126) return false;
  }
}

base::Result<bool> MailReader::fill() {
  if (ended_) return false;
  base::Result<std::size_t> n = source_->read(buffer_.get(), kReadSize);
  if (!n) return std::unexpected(n.error());
  begin_ = 0;
  end_ = *n;
  if (*n == 0) ended_ = true;
  return *n > 0;
}

base::Result<bool> MailReader::appendLine(std::string& line) {
  const std::size_t lineStart = line.size();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      base::Result<bool> filled = fill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return any;
    }
    any = true;
    const char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    if (lf == nullptr) {
      line.append(start, available);
      begin_ = end_;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
    line.append(start, length);
    begin_ += length + 1;
    // The CR of a CR LF may have come with an earlier read.
    if (line.size() > lineStart && line.back() == '\r') line.pop_back();
    return true;
  }
}

base::Result<int> MailReader::peek() {
  if (begin_ == end_) {
    base::Result<bool> filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return -1;
  }
  return static_cast<unsigned char>(buffer_[begin_]);
}

base::Result<std::size_t> MailReader::skipBlanks() {
  std::size_t count = 0;
  for (;;) {
    base::Result<int> next = peek();
    if (!next) return std::unexpected(next.error());
    if (!base::isBlank(static_cast<char>(*next))) return count;
    ++begin_;
    ++count;
  }
}

base::Result<HeaderBlock> MailReader::readHeaderBlock() {
  base::Result<int> first = peek();
  if (!first) return std::unexpected(first.error());
  if (base::isBlank(static_cast<char>(*first))) {
    std::string line;
    base::Result<bool> read = appendLine(line);
    if (!read) return std::unexpected(read.error());
    return std::unexpected(base::Failure("malformed initial line: " + line, kParseErrorType));
  }

  HeaderBlock header;
  bool stored = false;
  for (;;) {
    // A logical line never begins with a blank: such a line would have been
    // taken as a continuation (or rejected above, at the start of input).
    std::string logical;
    base::Result<bool> read = appendLine(logical);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      if (!stored) return std::unexpected(base::Failure("EOF", kEndOfInputType));
      break;
    }
    if (logical.empty()) break;
    trimTrailingBlanks(logical, 0);

    for (;;) {
      base::Result<std::size_t> blanks = skipBlanks();
      if (!blanks) return std::unexpected(blanks.error());
      if (*blanks == 0) break;
      logical += ' ';
      const std::size_t continuation = logical.size();
      base::Result<bool> more = appendLine(logical);
      if (!more) return std::unexpected(more.error());
      trimTrailingBlanks(logical, continuation);
    }

    const std::size_t colon = logical.find(':');
    if (colon == std::string::npos) {
      return std::unexpected(base::Failure("malformed header line: " + logical, kParseErrorType));
    }
    std::string name = canonicalFieldName(std::string_view(logical).substr(0, colon));
    if (name.empty()) continue;
    std::size_t valueStart = colon + 1;
    while (valueStart < logical.size() && base::isBlank(logical[valueStart])) ++valueStart;
    logical.erase(0, valueStart);
    header[std::move(name)].push_back(std::move(logical));
    stored = true;
  }
  return header;
}

base::Result<HeaderBlock> MailReader::readHeader() {
  // A header block has no size limit, so memory may run out on the way.
  try {
    if (headerless_ == HeaderlessInput::kBody) {
      base::Result<bool> header = startsWithHeaderBlock();
      if (!header) return std::unexpected(header.error());
      if (!*header) return HeaderBlock();
    }
    return readHeaderBlock();
  } catch (const std::bad_alloc&) {
    return std::unexpected(outOfMemory());
  } catch (const std::length_error&) {
    return std::unexpected(outOfMemory());
  }
}

base::Result<std::string> MailReader::readBody() {
  // A body has no size limit either, so memory may run out on the way.
  std::string body;
  base::Result<void> read;
  try {
    body.assign(buffer_.get() + begin_, end_ - begin_);
    begin_ = end_;
    if (!ended_) read = readToEnd(*source_, body);
  } catch (const std::bad_alloc&) {
    read = std::unexpected(outOfMemory());
  } catch (const std::length_error&) {
    read = std::unexpected(outOfMemory());
  }
  buffer_.reset();
  ended_ = true;
  if (!read) return std::unexpected(read.error());
  trimUnicodeSpace(body);
  return body;
}

}  // namespace mail
