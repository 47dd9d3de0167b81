// The mail reader: reads the one mail of a run from its source, the header
// block first and the body after it, holding between the two whatever of the
// body it read ahead.
//
//   mail::MailReader reader(std::make_unique<mail::FdSource>(STDIN_FILENO, "/dev/stdin"));
//   base::Result<mail::HeaderBlock> header = reader.readHeader();
//   mail::EntryFields fields = mail::buildEntryFields(version, *header, argument, host);
//   base::Result<std::string> text = reader.readBody();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "mail/header.hpp"
#include "mail/source.hpp"

namespace mail {

// The type names of the reader's own failures.
inline constexpr std::string_view kParseErrorType = "mail::ParseError";
inline constexpr std::string_view kEndOfInputType = "mail::EndOfInput";
inline constexpr std::string_view kOutOfMemoryType = "mail::OutOfMemory";

// Where the header block ends, and what input that is no mail at all becomes.
enum class HeaderRule {
  // Only an empty line or the end of input ends the block; a line without a
  // colon makes readHeader fail ("malformed header line: ...").
  kStrict,
  // As a mail transport agent reads a submitted mail, so that no text is lost:
  // the block ends at an empty line (taken), at the end of input, or at the
  // first line that is neither a header field nor the continuation of one
  // (kept: it begins the body). A header field line is one or more printable
  // ASCII characters but ":", optional spaces and tabs, then ":"; a
  // continuation line begins with a space or a tab and follows a field. When
  // none of the block's fields is one that a mail header carries
  // (isMailHeaderField), the input is not a mail but program output such as
  // "E: Failed to fetch ..." or "/dev/md0:": the block is empty and the whole
  // input, from its first byte, is the body.
  kTransportAgent,
};

// Whether a field named `name` (any letter case) marks a block as a mail
// header: From, Sender, Reply-To, To, Cc, Bcc, Subject, Message-ID,
// In-Reply-To, References, Return-Path, Received, MIME-Version, Content-Type,
// Content-Transfer-Encoding or Auto-Submitted. Fields that program output
// often opens with (Date, Comments, Keywords, Status, ...) do not.
bool isMailHeaderField(std::string_view name);

class MailReader {
 public:
  // Reads `source`, at most `maxBytes` of it: past that, reading fails with
  // LimitedSource's failure.
  MailReader(std::unique_ptr<ByteSource> source, std::uint64_t maxBytes,
             HeaderRule rule = HeaderRule::kStrict);
  MailReader(const MailReader&) = delete;
  MailReader& operator=(const MailReader&) = delete;

  // Reads the header block, up to and including the empty line that ends it,
  // or to the end of input, under the reader's HeaderRule. Call once, first.
  // Fails with
  //   "EOF" (type mail::EndOfInput) when the input ends before any field
  //     (under kTransportAgent: only when the input is empty);
  //   under kStrict only:
  //   "malformed initial line: <line>" when the input begins with a space or tab;
  //   "malformed header line: <logical line>" for a line without a colon;
  //   the source's read failure, unchanged;
  //   "input larger than N bytes" (type mail::TooLarge) past `maxBytes`;
  //   "cannot allocate memory" (type mail::OutOfMemory) when memory runs out.
  [[nodiscard]] base::Result<HeaderBlock> readHeader();

  // Whether readBody trims the body's ends.
  enum class BodyEnds {
    kTrimmed,     // Unicode white space removed at both ends (trimUnicodeSpace)
    kAsTheyCame,  // for a caller that decodes the body before trimming it
  };

  // The message text: the body, from the end of the header block (under
  // kTransportAgent, from the line that ended it, or from the first byte of
  // input that is not a mail) to the end of input, with Unicode white space removed at both ends
  // (trimUnicodeSpace) unless `ends` says otherwise. Call once, after readHeader succeeded. The
  // body is held once: a source that knows its size is read into one buffer of that size, otherwise
  // the body is read in page blocks joined at the end. Fails with the source's read failure,
  // unchanged, "input larger than N bytes" past `maxBytes`, "mmap: <system text>" when no pages can
  // be mapped, or "cannot allocate memory" (type mail::OutOfMemory) when memory runs out; what was
  // read of the body is then discarded.
  [[nodiscard]] base::Result<std::string> readBody(BodyEnds ends = BodyEnds::kTrimmed);

  // Under kTransportAgent, after readHeader: the field lines of the mail
  // header block exactly as they came, line ends included, without the empty
  // line that ended the block; empty when the input had no mail header (or was
  // taken whole as the body). Valid until readBody.
  std::string_view headerText() const { return std::string_view(raw_).substr(0, headerEnd_); }

  const ByteSource& source() const { return *source_; }

 private:
  // Appends the next line, without its line end, to `line`; false when no byte
  // was left.
  base::Result<bool> appendLine(std::string& line);
  // The next byte without taking it, or -1 at the end of input.
  base::Result<int> peek();
  // Takes the spaces and tabs that come next; returns how many.
  base::Result<std::size_t> skipBlanks();
  // Refills the empty buffer; false at the end of input.
  base::Result<bool> fill();
  // Reads more input after what the buffer holds; false when none came (the
  // end of input, or a full buffer).
  base::Result<bool> readMore();
  base::Result<HeaderBlock> readHeaderBlock();
  // Whether the byte `offset` places after the next one not yet taken can be
  // read into the buffer; moves what is not taken to the front when needed.
  // False at the end of input, or when the buffer is full.
  base::Result<bool> canLookAhead(std::size_t offset);
  enum class LineKind { kNone, kEmpty, kField, kContinuation, kOther };
  // What the next line is under kTransportAgent, `afterField` telling whether
  // a field came before it; reads ahead without taking anything, only as far
  // as that takes.
  base::Result<LineKind> nextLineKind(bool afterField);
  // Takes the next line, with its line end, onto `raw`.
  base::Result<void> takeRawLine(std::string& raw);
  base::Result<HeaderBlock> readTransportAgentHeader();

  std::unique_ptr<ByteSource> source_;
  const HeaderRule rule_;
  // Under kTransportAgent: the lines the header block was read from, as they
  // came, and where in them the body begins (the rest is not the body).
  std::string raw_;
  std::size_t bodyFrom_ = 0;
  std::size_t headerEnd_ = 0;  // raw_[0, headerEnd_) is a mail header's field lines
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  std::size_t end_ = 0;
  // The source reported its end; it is not asked again (a terminal would wait
  // for a second end-of-file).
  bool ended_ = false;
};

}  // namespace mail
