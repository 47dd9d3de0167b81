// Reading the one mail of a run: the header block, the entry fields derived
// from it, and the message text (the body, trimmed).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/failure.hpp"

namespace mail {

// Field name in canonical form -> the field's values in order of appearance.
using HeaderBlock = std::map<std::string, std::vector<std::string>>;

// Entry field name -> value (QUILLPOST_VERSION, FROM, TO, SUBJECT, DATE and,
// with a first argument, DESTINATION). Breadcrumb data has the same shape.
using EntryFields = std::map<std::string, std::string>;

// A source of bytes: standard input in the command, a string in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`. Returns the count, 0 at the end of
  // input, or a failure such as "read /dev/stdin: <system text>".
  [[nodiscard]] virtual diag::Result<size_t> read(char* buffer, size_t size) = 0;
  // How many bytes remain, when the source knows (a regular file); a hint only.
  virtual std::optional<size_t> sizeHint() const { return std::nullopt; }
};

// Reads from a file descriptor; failures name `path` ("read /dev/stdin: ...").
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path);
  diag::Result<size_t> read(char* buffer, size_t size) override;
  std::optional<size_t> sizeHint() const override;

 private:
  int fd_;
  std::string path_;
};

// The header block and whatever of the body was read ahead with it.
struct Message {
  HeaderBlock header;
  std::string readAhead;  // body bytes already read from the source
};

// Reads the header block from `source`. Fails with "EOF", "malformed initial
// line: ...", "malformed header line: ..." or the source's read failure.
[[nodiscard]] diag::Result<Message> readMessage(ByteSource& source);

// The first value of field `name` (any letter case), or "" when absent.
std::string headerValue(const HeaderBlock& header, std::string_view name);

// The entry fields of a mail. `destination` is the first command-line argument,
// if any.
EntryFields buildEntryFields(std::string_view version, const HeaderBlock& header,
                             const std::optional<std::string>& destination);

// The entry fields with their names in lower case: the breadcrumb data.
EntryFields lowerCasedCopy(const EntryFields& fields);

// Reads the rest of the body and returns it with Unicode white space removed at
// both ends. On a read failure what was read is discarded and the failure
// returned.
[[nodiscard]] diag::Result<std::string> readMessageText(Message& message, ByteSource& source);

}  // namespace mail
