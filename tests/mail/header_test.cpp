/*
 * Checks readMessage, which splits a byte source into a header block and the start of the body,
 * and the helpers that look up and normalise field names. The body is left partly in the message's
 * readAhead and partly in the source, so the tests put the two together again. Most inputs are run
 * with several read sizes, because the result must not depend on where a read happens to end.
 */
#include "mail/header.hpp"

#include <errno.h>

#include <cstdint>
#include <string>

#include "diag/errors.hpp"
#include "gtest/gtest.h"
#include "mail/source.hpp"

namespace mail {
namespace {

// Everything the source still holds after the header block.
std::string remainingBody(const Message& message, ByteSource& source) {
  // Bytes that readMessage took from the source beyond the empty line come first; starting with an
  // empty string would lose the beginning of the body.
  std::string body = message.readAhead;
  char buffer[4096];
  for (;;) {
    diag::Result<size_t> n = source.read(buffer, sizeof buffer);
    // A failed read ends the loop just as the end of input does, so this helper cannot tell them
    // apart. It is called with a StringSource only.
    if (!n || *n == 0) return body;
    body.append(buffer, *n);
  }
}

// Hands out `text`, then fails as a closed descriptor would.
class FailingSource final : public ByteSource {
 public:
  // Only a view is kept, so the text has to outlive the source.
  explicit FailingSource(std::string_view text) : text_(text) {}
  diag::Result<size_t> read(char* buffer, size_t size) override {
    // The failure comes only after the text is used up, which lets a test choose how far the
    // parser gets before it sees the error.
    if (text_.empty()) return std::unexpected(diag::fileFailure("read", "/dev/stdin", EBADF));
    size_t n = std::min(size, text_.size());
    text_.copy(buffer, n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Physical lines are trimmed and joined with one space, so " a \t" and " \t b  " give "a b". A
// blank continuation still adds its space: "a" with three of them ends in three spaces. Only a CR
// directly before LF belongs to the line end, so "a\r\r\n" keeps one CR. A name with a blank or
// another non-token byte is stored as it was written, which keeps "From " apart from "From".
TEST(ReadMessageTest, ReadsHeaderBlocks) {
  const struct {
    const char* name;
    std::string_view input;
    HeaderBlock header;
    std::string_view body;
  } kCases[] = {
      {"single empty line", "\n", {}, ""},
      {"single empty CR LF line", "\r\n", {}, ""},
      {"no empty line before end of input",
       "From: a\nTo: b\n",
       {{"From", {"a"}}, {"To", {"b"}}},
       ""},
      {"no line end at all", "Subject: hi", {{"Subject", {"hi"}}}, ""},
      {"body after empty line", "A: 1\n\nline1\r\nline2\n", {{"A", {"1"}}}, "line1\r\nline2\n"},
      {"empty header, then body", "\nHello\n", {}, "Hello\n"},
      {"two From fields in order",
       "From: first\nFrom: second\n\n",
       {{"From", {"first", "second"}}},
       ""},
      {"upper-case name", "FROM: a\n\n", {{"From", {"a"}}}, ""},
      {"space before colon keeps name", "From : a\n\n", {{"From ", {"a"}}}, ""},
      {"folded subject",
       "Subject: part one\r\n\tpart two\r\n\r\nbody\r\n",
       {{"Subject", {"part one part two"}}},
       "body\r\n"},
      {"blanks trimmed around each physical line",
       "Subject:  a \t\n \t b  \n\n",
       {{"Subject", {"a b"}}},
       ""},
      {"blank-only continuation adds one space",
       "Subject: a\n \t \nX-Next: b\n\n",
       {{"Subject", {"a "}}, {"X-Next", {"b"}}},
       ""},
      {"each blank continuation adds a space", "S: a\n \n \n \n\n", {{"S", {"a   "}}}, ""},
      {"blank continuation at end of input", "Subject: a\n  ", {{"Subject", {"a "}}}, ""},
      {"encoded word stays undecoded",
       "Subject: =?UTF-8?B?w6lsw6g=?=\n\n",
       {{"Subject", {"=?UTF-8?B?w6lsw6g=?="}}},
       ""},
      {"8-bit bytes stay", "Subject: \xC3\xA9t\xE9\n\n", {{"Subject", {"\xC3\xA9t\xE9"}}}, ""},
      {"leading blanks of value removed", "To:\t  b c \n\n", {{"To", {"b c"}}}, ""},
      {"empty value", "To:\n\n", {{"To", {""}}}, ""},
      {"colons in value",
       "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\n",
       {{"Date", {"Tue, 1 Jul 2003 10:52:37 +0200"}}},
       ""},
      {"empty name skipped", ": x\nFrom: a\n\n", {{"From", {"a"}}}, ""},
      {"only empty names, then empty line", ": x\n\nbody", {}, "body"},
      {"canonical names",
       "content-TYPE: t\nx-MY-header: v\nmessage-id: m\nx_a.b: 1\n\n",
       {{"Content-Type", {"t"}}, {"X-My-Header", {"v"}}, {"Message-Id", {"m"}}, {"X_a.b", {"1"}}},
       ""},
      {"non-token name unchanged",
       "S\xC3\xBC"
       "bject: x\nmy field: y\n\n",
       {{"S\xC3\xBC"
         "bject",
         {"x"}},
        {"my field", {"y"}}},
       ""},
      {"lone CR is an ordinary byte", "Subject: a\rb\n\n", {{"Subject", {"a\rb"}}}, ""},
      {"CR before CR LF stays", "Subject: a\r\r\n\r\n", {{"Subject", {"a\r"}}}, ""},
      {"CR at end of input stays", "Subject: a\r", {{"Subject", {"a\r"}}}, ""},
      {"lone CR starts a name", "\rB: 2\n\n", {{"\rB", {"2"}}}, ""},
  };
  for (const auto& c : kCases) {
    // Reads of one to three bytes split CR LF pairs, folds and the empty line at different places.
    // SIZE_MAX sets no cap of its own.
    for (size_t maxRead : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead));
      StringSource source(c.input, maxRead);
      diag::Result<Message> message = readMessage(source);
      ASSERT_TRUE(message.has_value()) << message.error().message();
      EXPECT_EQ(message->header, c.header);
      // This comes last because it drains the source.
      EXPECT_EQ(remainingBody(*message, source), c.body);
    }
  }
}

// An input that ends with no field and no empty line counts as the end of input, not as a
// malformed mail; a skipped field without a name does not change that. Messages about header lines
// quote the joined line, so "Hello" and " world " appear as "Hello world", while the initial line
// keeps its leading blank.
TEST(ReadMessageTest, RejectsMalformedInput) {
  const struct {
    const char* name;
    std::string_view input;
    std::string_view error;
    std::string_view type;
  } kCases[] = {
      {"empty input", "", "EOF", "mail::EndOfInput"},
      {"only an empty-named field", ": x\n", "EOF", "mail::EndOfInput"},
      {"space first", " Subject: x\nFrom: y\n\n", "malformed initial line:  Subject: x",
       "mail::ParseError"},
      {"tab first, CR LF", "\tx\r\n\r\n", "malformed initial line: \tx", "mail::ParseError"},
      {"body without header", "Hello world\n\nmore\n", "malformed header line: Hello world",
       "mail::ParseError"},
      {"folded line without colon", "A: 1\nHello\n world \n\n",
       "malformed header line: Hello world", "mail::ParseError"},
      {"line of a lone CR", "A: 1\n\r", "malformed header line: \r", "mail::ParseError"},
  };
  for (const auto& c : kCases) {
    for (size_t maxRead : {size_t{1}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead));
      StringSource source(c.input, maxRead);
      diag::Result<Message> message = readMessage(source);
      ASSERT_FALSE(message.has_value());
      EXPECT_EQ(message.error().message(), c.error);
      EXPECT_EQ(message.error().type(), c.type);
    }
  }
}

// The failure strikes before any byte, after a whole line and inside a fold. It must not pass for
// a normal end of input, at which a header without an empty line would be accepted.
TEST(ReadMessageTest, PassesReadFailuresOnUnchanged) {
  for (std::string_view before : {"", "From: a\n", "From: a\n x"}) {
    SCOPED_TRACE(before);
    FailingSource source(before);
    diag::Result<Message> message = readMessage(source);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().message(), "read /dev/stdin: bad file descriptor");
  }
}

TEST(ReadMessageTest, RemembersEndOfInput) {
  // There is no empty line, so readMessage can finish only by meeting the end of input.
  StringSource source("A: 1\n");
  diag::Result<Message> ended = readMessage(source);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->inputEnded);

  // The long body lets readMessage stop at the empty line with most of the input still unread, so
  // the flag must stay false.
  const std::string longMail = "A: 1\n\n" + std::string(100000, 'x');
  StringSource longer(longMail);
  diag::Result<Message> notEnded = readMessage(longer);
  ASSERT_TRUE(notEnded.has_value());
  EXPECT_FALSE(notEnded->inputEnded);
}

// Inputs that would take quadratic time or deep recursion if lines were
// searched again or joined by copying.
TEST(ReadMessageTest, HandlesHugeFoldsInOnePass) {
  // A million blank continuations each add one space to "x", which gives the expected size of
  // 1000001.
  std::string manyFolds = "Subject: x\n";
  for (int i = 0; i < 1000000; ++i) manyFolds += " \n";
  manyFolds += "\nbody";
  StringSource folds(manyFolds);
  diag::Result<Message> folded = readMessage(folds);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->header.at("Subject").front().size(), 1 + 1000000u);

  // The 16 MiB value arrives in over four thousand reads of 4096 bytes. Searching for the line end
  // from the start after each read would add up to billions of bytes scanned.
  std::string longLine = "Subject: " + std::string(16 << 20, 'a') + "\n\n";
  StringSource line(longLine, 4096);
  diag::Result<Message> single = readMessage(line);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->header.at("Subject").front().size(), 16u << 20);
}

// The requested name is normalised, the stored ones are not, so "subject" does not find "Subject
// ". A missing field and a field without values both give an empty text, and callers cannot tell
// them apart.
TEST(HeaderValueTest, MatchesCanonicalNamesOnly) {
  const HeaderBlock header = {
      {"From", {"first", "second"}}, {"Subject ", {"spaced"}}, {"X-Empty", {}}};
  const struct {
    std::string_view name;
    std::string_view value;
  } kCases[] = {
      {"from", "first"},      {"FROM", "first"}, {"From", "first"}, {"subject", ""},
      {"Subject ", "spaced"}, {"x-empty", ""},   {"to", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headerValue(header, c.name), c.value);
  }
}

// In a token, the first letter and those after a hyphen become upper case and the rest lower case.
// One byte that is not allowed in a token, such as a blank or a parenthesis, leaves the whole name
// as it is.
TEST(CanonicalFieldNameTest, CapitalisesTokensOnly) {
  const struct {
    std::string_view name;
    std::string_view canonical;
  } kCases[] = {
      {"from", "From"},
      {"content-TYPE", "Content-Type"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"1st-reply", "1st-Reply"},
      {"a~b|c`d", "A~b|c`d"},
      {"From ", "From "},
      {"x(y)", "x(y)"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalFieldName(c.name), c.canonical);
  }
}

}  // namespace
}  // namespace mail
