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

// How the reader takes input whose first line is neither a header field nor
// empty (plain text piped in without a header block).
enum class HeaderlessInput {
  kFailure,  // the header block is malformed: readHeader fails
  kBody,     // the whole input is the body, as a mail transport agent takes it
};

class MailReader {
 public:
  // Reads `source`, at most `maxBytes` of it: past that, reading fails with
  // LimitedSource's failure.
  MailReader(std::unique_ptr<ByteSource> source, std::uint64_t maxBytes,
             HeaderlessInput headerless = HeaderlessInput::kFailure);
  MailReader(const MailReader&) = delete;
  MailReader& operator=(const MailReader&) = delete;

  // Reads the header block, up to and including the empty line that ends it,
  // or to the end of input. Call once, first. With HeaderlessInput::kBody, an
  // input whose first line does not open with a field name (printable ASCII
  // but ":") and a colon, and is not empty, gives an empty header block and
  // is read whole by readBody. Fails with
  //   "EOF" (type mail::EndOfInput) when the input ends before any field;
  //   "malformed initial line: <line>" when the input begins with a space or tab;
  //   "malformed header line: <logical line>" for a line without a colon;
  //   the source's read failure, unchanged;
  //   "input larger than N bytes" (type mail::TooLarge) past `maxBytes`;
  //   "cannot allocate memory" (type mail::OutOfMemory) when memory runs out.
  [[nodiscard]] base::Result<HeaderBlock> readHeader();

  // The message text: the body, from the end of the header block to the end of
  // input, with Unicode white space removed at both ends (trimUnicodeSpace).
  // Call once, after readHeader succeeded. The body is held once: a source
  // that knows its size is read into one buffer of that size, otherwise the
  // body is read in page blocks joined at the end. Fails with the source's
  // read failure, unchanged, "input larger than N bytes" past `maxBytes`,
  // "mmap: <system text>" when no pages can be
  // mapped, or "cannot allocate memory" (type mail::OutOfMemory) when memory
  // runs out; what was read of the body is then discarded.
  [[nodiscard]] base::Result<std::string> readBody();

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
  // Whether the input opens with a header field or an empty line; reads
  // ahead, without taking anything, as far as that takes.
  base::Result<bool> startsWithHeaderBlock();

  std::unique_ptr<ByteSource> source_;
  const HeaderlessInput headerless_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  std::size_t end_ = 0;
  // The source reported its end; it is not asked again (a terminal would wait
  // for a second end-of-file).
  bool ended_ = false;
};

}  // namespace mail
