#include "mail/reader.hpp"

#include <errno.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "failing_source.hpp"
#include "gtest/gtest.h"
#include "mail/body.hpp"
#include "mail/source.hpp"

namespace mail {
namespace {

MailReader readerOf(std::string_view text, size_t maxRead = SIZE_MAX) {
  return MailReader(std::make_unique<StringSource>(text, maxRead), UINT64_MAX);
}

TEST(MailReaderTest, ReadsHeaderBlocks) {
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
    for (size_t maxRead : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead));
      MailReader reader(std::make_unique<StringSource>(c.input, maxRead), UINT64_MAX);
      base::Result<HeaderBlock> header = reader.readHeader();
      ASSERT_TRUE(header.has_value()) << header.error().message();
      EXPECT_EQ(*header, c.header);
      std::string body(c.body);
      trimUnicodeSpace(body);
      EXPECT_EQ(reader.readBody(), body);
    }
  }
}

// The front end's rule: the block ends at the first line that is no field,
// and output that is no mail at all is the body, whole.
TEST(MailReaderTest, ReadsAsATransportAgent) {
  const struct {
    const char* name;
    std::string_view input;
    HeaderBlock header;
    std::string_view text;  // the message text
  } kCases[] = {
      {"apt's errors",
       "E: Failed to fetch http://deb.debian.org/dists/InRelease  Temporary failure\n"
       "E: Some index files failed to download.\n",
       {},
       "E: Failed to fetch http://deb.debian.org/dists/InRelease  Temporary failure\n"
       "E: Some index files failed to download."},
      {"mdadm --detail",
       "/dev/md0:\n           Version : 1.2\n        Raid Level : raid1\n\n"
       "    Number   Major   Minor   RaidDevice State\n       0       8        1        0\n",
       {},
       "/dev/md0:\n           Version : 1.2\n        Raid Level : raid1\n\n"
       "    Number   Major   Minor   RaidDevice State\n       0       8        1        0"},
      {"a field, then a line without a colon, no mail",
       "ERROR: backup failed\nexit status 1\n",
       {},
       "ERROR: backup failed\nexit status 1"},
      {"Date alone is no mail", "Date: yesterday\nStatus: ok\n", {}, "Date: yesterday\nStatus: ok"},
      {"X- fields alone are no mail", "X-Only: 1\n\nbody\n", {}, "X-Only: 1\n\nbody"},
      {"space before the colon names no mail field", "From : a\nbody\n", {}, "From : a\nbody"},
      {"indented first line", " indented\nnext\n", {}, "indented\nnext"},
      {"first line without a colon", "disk full\nSubject: x\n\n", {}, "disk full\nSubject: x"},
      {"header, empty line, no body", "Subject: x\n\n", {{"Subject", {"x"}}}, ""},
      {"a line without a colon ends the block and stays",
       "Subject: report\nhello world\nmore: yes\n",
       {{"Subject", {"report"}}},
       "hello world\nmore: yes"},
      {"CR LF lines", "Subject: x\r\nno colon\r\n", {{"Subject", {"x"}}}, "no colon"},
      {"a folded field, then text",
       "Subject: a\n \tfolded\nplain\n",
       {{"Subject", {"a folded"}}},
       "plain"},
      {"an empty name ends the block", "To: root\n: x\nrest\n", {{"To", {"root"}}}, ": x\nrest"},
      {"other fields beside a mail field stay fields",
       "Subject: report\nE: x\n\nbody\n",
       {{"Subject", {"report"}}, {"E", {"x"}}},
       "body"},
      {"any letter case", "subject: lower\n\nbody", {{"Subject", {"lower"}}}, "body"},
      {"empty first line", "\nHello\n", {}, "Hello"},
      {"mail ending in its header", "To: root\n", {{"To", {"root"}}}, ""},
      {"lone CR line after the block", "Subject: a\n\rb\n", {{"Subject", {"a"}}}, "b"},
  };
  for (const auto& c : kCases) {
    for (size_t maxRead : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead));
      MailReader reader(std::make_unique<StringSource>(c.input, maxRead), UINT64_MAX,
                        HeaderRule::kTransportAgent);
      base::Result<HeaderBlock> header = reader.readHeader();
      ASSERT_TRUE(header.has_value()) << header.error().message();
      EXPECT_EQ(*header, c.header);
      EXPECT_EQ(reader.readBody(), c.text);
    }
  }
}

// The header's field lines as they came, for the entry: no byte of a mail
// header is lost either.
TEST(MailReaderTest, TransportAgentKeepsTheHeaderAsItCame) {
  const struct {
    std::string_view input;
    std::string_view headerText;
  } kCases[] = {
      {"Subject: a\r\n\tb\r\nE: x\r\n\r\nbody\r\n", "Subject: a\r\n\tb\r\nE: x\r\n"},
      {"Subject: a\nplain\n", "Subject: a\n"},
      {"To: root", "To: root"},
      {"E: x\n\nbody\n", ""},
      {"plain\n", ""},
      {"\nSubject: in the body\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    MailReader reader(std::make_unique<StringSource>(c.input, 2), UINT64_MAX,
                      HeaderRule::kTransportAgent);
    ASSERT_TRUE(reader.readHeader().has_value());
    EXPECT_EQ(reader.headerText(), c.headerText);
    ASSERT_TRUE(reader.readBody().has_value());
    EXPECT_EQ(reader.headerText(), "");
  }
  MailReader strict(std::make_unique<StringSource>("Subject: a\n\nbody"), UINT64_MAX);
  ASSERT_TRUE(strict.readHeader().has_value());
  EXPECT_EQ(strict.headerText(), "");
}

TEST(MailReaderTest, TransportAgentKeepsLongLinesAndEmptyInput) {
  // A name that does not fit the read buffer is no field name: text, whole.
  const std::string longName = std::string(200000, 'a') + ": value\nnext\n";
  MailReader longReader(std::make_unique<StringSource>(longName, 4096), UINT64_MAX,
                        HeaderRule::kTransportAgent);
  ASSERT_EQ(longReader.readHeader(), HeaderBlock());
  EXPECT_EQ(longReader.readBody(), longName.substr(0, longName.size() - 1));

  // A long folded header block before a line of text: the block, then the text.
  std::string folded = "Subject: s\n";
  for (int i = 0; i < 20000; ++i) folded += " fold\n";
  folded += "text\n";
  MailReader foldedReader(std::make_unique<StringSource>(folded, 1000), UINT64_MAX,
                          HeaderRule::kTransportAgent);
  base::Result<HeaderBlock> header = foldedReader.readHeader();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->at("Subject").front().size(), 1 + 20000 * 5u);
  EXPECT_EQ(foldedReader.readBody(), "text");

  MailReader empty(std::make_unique<StringSource>(""), UINT64_MAX, HeaderRule::kTransportAgent);
  base::Result<HeaderBlock> none = empty.readHeader();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "EOF");
}

TEST(IsMailHeaderFieldTest, KnowsTheFieldsOfAMailHeader) {
  for (std::string_view name : {"From", "to", "SUBJECT", "Message-Id", "Mime-Version",
                                "Content-Type", "Auto-Submitted", "Received"}) {
    EXPECT_TRUE(isMailHeaderField(name)) << name;
  }
  for (std::string_view name : {"Date", "E", "ERROR", "/dev/md0", "X-Cron-Env", "From ", ""}) {
    EXPECT_FALSE(isMailHeaderField(name)) << name;
  }
}

TEST(MailReaderTest, RejectsMalformedInput) {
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
      MailReader reader(std::make_unique<StringSource>(c.input, maxRead), UINT64_MAX);
      base::Result<HeaderBlock> header = reader.readHeader();
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().message(), c.error);
      EXPECT_EQ(header.error().type(), c.type);
    }
  }
}

TEST(MailReaderTest, PassesReadFailuresOnUnchanged) {
  for (std::string_view before : {"", "From: a\n", "From: a\n x"}) {
    SCOPED_TRACE(before);
    MailReader reader(std::make_unique<FailingSource>(before, EBADF), UINT64_MAX);
    base::Result<HeaderBlock> header = reader.readHeader();
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), "read /dev/stdin: bad file descriptor");
  }
}

// Hands out `text`, then counts how often it is asked again after it said the
// input ended (a terminal would wait for a second end-of-file).
class EndCountingSource final : public ByteSource {
 public:
  explicit EndCountingSource(std::string text, int* asksAfterEnd)
      : text_(std::move(text)), inner_(text_), asksAfterEnd_(asksAfterEnd) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    if (ended_) ++*asksAfterEnd_;
    base::Result<size_t> n = inner_.read(buffer, size);
    if (n && *n == 0) ended_ = true;
    return n;
  }

 private:
  std::string text_;
  StringSource inner_;
  int* asksAfterEnd_;
  bool ended_ = false;
};

TEST(MailReaderTest, AsksNoMoreOnceTheInputEnded) {
  for (const std::string& mail : {std::string("A: 1\n"), "A: 1\n\n" + std::string(100000, 'x')}) {
    SCOPED_TRACE(mail.size());
    int asksAfterEnd = 0;
    MailReader reader(std::make_unique<EndCountingSource>(mail, &asksAfterEnd), UINT64_MAX);
    ASSERT_TRUE(reader.readHeader().has_value());
    ASSERT_TRUE(reader.readBody().has_value());
    EXPECT_EQ(asksAfterEnd, 0);
  }
}

// Inputs that would take quadratic time or deep recursion if lines were
// searched again or joined by copying.
TEST(MailReaderTest, HandlesHugeFoldsInOnePass) {
  std::string manyFolds = "Subject: x\n";
  for (int i = 0; i < 1000000; ++i) manyFolds += " \n";
  manyFolds += "\nbody";
  base::Result<HeaderBlock> folded = readerOf(manyFolds).readHeader();
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->at("Subject").front().size(), 1 + 1000000u);

  std::string longLine = "Subject: " + std::string(16 << 20, 'a') + "\n\n";
  base::Result<HeaderBlock> single = readerOf(longLine, 4096).readHeader();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->at("Subject").front().size(), 16u << 20);
}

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
