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
// The sendmail front end reads as a transport agent does (HeaderRule::
// kTransportAgent): each line is classified before it is taken, from its first
// bytes only (field, continuation, empty line, or something else that ends the
// block and stays for the body); the lines taken are kept as they came, so
// that input that turns out to be no mail at all can still be handed on whole
// as the body. The field lines are then read by the strict rule above.
//
// Nothing here is bounded, so every step is linear: a line is found with
// memchr over bytes not yet searched, physical lines are appended to the
// logical line in place, and the logical line becomes the stored value by
// moving it.
#include "mail/reader.hpp"

#include <errno.h>

#include <cstdint>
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

// A byte of a field name as a transport agent reads one: printable ASCII but
// ":" (RFC 5322's ftext).
constexpr bool isFieldNameByte(char c) { return c >= 33 && c <= 126 && c != ':'; }

constexpr std::string_view kMailHeaderFields[] = {
    "From",          "Sender",   "Reply-To",     "To",           "Cc",
    "Bcc",           "Subject",  "Message-ID",   "In-Reply-To",  "References",
    "Return-Path",   "Received", "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
    "Auto-Submitted"};

}  // namespace

bool isMailHeaderField(std::string_view name) {
  for (std::string_view field : kMailHeaderFields) {
    if (base::equalsIgnoringAsciiCase(name, field)) return true;
  }
  return false;
}

MailReader::MailReader(std::unique_ptr<ByteSource> source, std::uint64_t maxBytes, HeaderRule rule)
    : source_(std::make_unique<LimitedSource>(std::move(source), maxBytes)),
      rule_(rule),
      buffer_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

base::Result<bool> MailReader::readMore() {
  if (ended_ || end_ == kReadSize) return false;
  base::Result<std::size_t> n = source_->read(buffer_.get() + end_, kReadSize - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) ended_ = true;
  end_ += *n;
  return *n > 0;
}

base::Result<bool> MailReader::canLookAhead(std::size_t offset) {
  while (begin_ + offset >= end_) {
    if (end_ == kReadSize && begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    base::Result<bool> more = readMore();
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
  }
  return true;
}

base::Result<MailReader::LineKind> MailReader::nextLineKind(bool afterField) {
  // The answer comes at the first byte that is not part of a field name, so
  // a long line of text is never read whole here.
  std::size_t at = 0;
  const auto have = [&]() -> base::Result<bool> { return canLookAhead(at); };
  const auto byte = [&] { return buffer_[begin_ + at]; };

  base::Result<bool> any = have();
  if (!any) return std::unexpected(any.error());
  if (!*any) return LineKind::kNone;
  if (byte() == '\n') return LineKind::kEmpty;
  if (byte() == '\r') {
    ++at;
    base::Result<bool> next = have();
    if (!next) return std::unexpected(next.error());
    return *next && byte() == '\n' ? LineKind::kEmpty : LineKind::kOther;
  }
  if (base::isBlank(byte())) return afterField ? LineKind::kContinuation : LineKind::kOther;
  for (bool inName = true;; ++at) {
    base::Result<bool> next = have();
    if (!next) return std::unexpected(next.error());
    if (!*next) return LineKind::kOther;  // the end of input, or a name longer than the buffer
    const char c = byte();
    if (c == ':') return at > 0 ? LineKind::kField : LineKind::kOther;
    if (inName && isFieldNameByte(c)) continue;
    inName = false;
    if (!base::isBlank(c)) return LineKind::kOther;
  }
}

base::Result<void> MailReader::takeRawLine(std::string& raw) {
  for (;;) {
    if (begin_ == end_) {
      base::Result<bool> filled = fill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return {};
    }
    const char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    const std::size_t length =
        lf == nullptr ? available
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
    raw.append(start, length);
    begin_ += length;
    if (lf != nullptr) return {};
  }
}

base::Result<HeaderBlock> MailReader::readTransportAgentHeader() {
  std::size_t fieldsEnd = 0;  // raw_[0, fieldsEnd) holds the field lines
  for (;;) {
    base::Result<LineKind> kind = nextLineKind(fieldsEnd > 0);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == LineKind::kNone && raw_.empty()) {
      return std::unexpected(base::Failure("EOF", kEndOfInputType));
    }
    if (*kind == LineKind::kNone || *kind == LineKind::kOther) break;
    base::Result<void> taken = takeRawLine(raw_);
    if (!taken) return std::unexpected(taken.error());
    if (*kind == LineKind::kEmpty) break;
    fieldsEnd = raw_.size();
  }
  bodyFrom_ = raw_.size();
  if (fieldsEnd == 0) return HeaderBlock();

  // Every line there is a field or continues one: the strict reading of them
  // fails only when every name was empty, which a field line never has.
  MailReader fields(std::make_unique<StringSource>(std::string_view(raw_).substr(0, fieldsEnd)),
                    UINT64_MAX);
  base::Result<HeaderBlock> header = fields.readHeaderBlock();
  if (!header) return std::unexpected(header.error());
  for (const auto& [name, values] : *header) {
    if (isMailHeaderField(name)) {
      headerEnd_ = fieldsEnd;
      return header;
    }
  }
  bodyFrom_ = 0;  // not a mail: the whole input is the body
  return HeaderBlock();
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
    if (rule_ == HeaderRule::kTransportAgent) return readTransportAgentHeader();
    return readHeaderBlock();
  } catch (const std::bad_alloc&) {
    return std::unexpected(outOfMemory());
  } catch (const std::length_error&) {
    return std::unexpected(outOfMemory());
  }
}

base::Result<std::string> MailReader::readBody(BodyEnds ends) {
  // A body has no size limit either, so memory may run out on the way.
  std::string body;
  base::Result<void> read;
  try {
    body.assign(std::string_view(raw_).substr(bodyFrom_));
    raw_ = std::string();
    headerEnd_ = 0;
    body.append(buffer_.get() + begin_, end_ - begin_);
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
  if (ends == BodyEnds::kTrimmed) trimUnicodeSpace(body);
  return body;
}

}  // namespace mail
