/*
 * Checks the steps that make a mail body readable: parsing Content-Type, naming the transfer
 * encoding, undoing quoted-printable or base64, and converting the charset to UTF-8. The steps are
 * tested one by one with tables, then together through decodeForReading, which picks the steps
 * from the header and changes the body in place. Failures are compared by their exact message, and
 * for the single steps also by type, since MIME and charset errors have different ones.
 */
#include "mail/mime_body.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace mail {
namespace {

// Type, subtype and parameter names come out in lower case, while parameter values keep theirs. A
// malformed parameter does not fail the parse: it ends the list, and the parameters before it
// stay. For a repeated name the first value wins.
TEST(ParseContentTypeTest, ReadsTypeAndParameters) {
  // In an extended value, the part up to the second apostrophe names charset and language and is
  // dropped, so us-ascii'en'iso-8859-15 gives iso-8859-15. Numbered pieces are joined in order,
  // and only those marked with a star are percent-decoded: "a%20", "b%21" and an unmarked "%20"
  // give "a b!%20". An incomplete escape such as "%2" stays, and pieces without a number 0 yield
  // no parameter.
  const struct {
    const char* name;
    std::string_view value;
    std::string_view type;
    std::string_view subtype;
    std::map<std::string, std::string> parameters;
  } kCases[] = {
      {"cron's", "text/plain; charset=UTF-8", "text", "plain", {{"charset", "UTF-8"}}},
      {"no parameters", "text/plain", "text", "plain", {}},
      {"letter case",
       "TEXT/Plain; CharSet=ISO-8859-1",
       "text",
       "plain",
       {{"charset", "ISO-8859-1"}}},
      {"quoted", "text/plain; charset=\"utf-8\"", "text", "plain", {{"charset", "utf-8"}}},
      {"quoted pair", "text/plain; name=\"a\\\"b\"", "text", "plain", {{"name", "a\"b"}}},
      {"blanks and a folded line",
       " text / plain ;\r\n\tcharset = us-ascii ",
       "text",
       "plain",
       {{"charset", "us-ascii"}}},
      {"comments",
       "text/plain (body) ; charset=latin1 (Western (old))",
       "text",
       "plain",
       {{"charset", "latin1"}}},
      {"trailing semicolon", "text/plain; charset=utf-8;", "text", "plain", {{"charset", "utf-8"}}},
      {"two parameters",
       "text/plain; format=flowed; charset=koi8-r",
       "text",
       "plain",
       {{"format", "flowed"}, {"charset", "koi8-r"}}},
      {"the first of a name twice",
       "text/plain; charset=a; charset=b",
       "text",
       "plain",
       {{"charset", "a"}}},
      {"multipart",
       "multipart/mixed; boundary=\"=-=x=-=\"",
       "multipart",
       "mixed",
       {{"boundary", "=-=x=-="}}},
      {"extended value",
       "text/plain; charset*=us-ascii'en'iso-8859-15",
       "text",
       "plain",
       {{"charset", "iso-8859-15"}}},
      {"extended value, percent-encoded",
       "text/plain; title*=utf-8''caf%C3%A9%2",
       "text",
       "plain",
       {{"title", "caf\xC3\xA9%2"}}},
      {"continuations",
       "text/plain; charset*0=iso-; charset*1=\"8859-1\"",
       "text",
       "plain",
       {{"charset", "iso-8859-1"}}},
      {"extended continuations",
       "text/plain; t*0*=utf-8''a%20; t*1*=b%21; t*2=%20",
       "text",
       "plain",
       {{"t", "a b!%20"}}},
      {"continuations without a first piece", "text/plain; charset*1=x", "text", "plain", {}},
      {"malformed parameter ends the list",
       "text/plain; charset=utf-8; =x; format=flowed",
       "text",
       "plain",
       {{"charset", "utf-8"}}},
      {"unclosed quote",
       "text/plain; format=fixed; charset=\"utf-8",
       "text",
       "plain",
       {{"format", "fixed"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<ContentType> type = parseContentType(c.value);
    ASSERT_TRUE(type) << type.error().message();
    EXPECT_EQ(type->type, c.type);
    EXPECT_EQ(type->subtype, c.subtype);
    EXPECT_EQ(type->parameters, c.parameters);
  }
}

// Unlike a bad parameter, a missing type or subtype makes the whole value fail. In "(x) text/(y"
// the unclosed comment swallows what should be the subtype. The message repeats the value
// unchanged.
TEST(ParseContentTypeTest, FailsWithoutTypeAndSubtype) {
  for (std::string_view value : {"", "text", "text/", "/plain", "text plain", "(x) text/(y",
                                 "tëxt/plain", "\"text\"/plain"}) {
    SCOPED_TRACE(value);
    base::Result<ContentType> type = parseContentType(value);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().message(), "malformed Content-Type: " + std::string(value));
    EXPECT_EQ(type.error().type(), kMimeErrorType);
  }
}

// Comments and outer blanks are removed and letters lowered; if nothing is left, the name is 7bit,
// the default that MIME sets. The function does not judge the name: "x-uuencode" and "base64
// base64" are returned too, and the caller has to find them unknown.
TEST(TransferEncodingNameTest, NamesTheMechanism) {
  const struct {
    std::string_view value;
    std::string_view name;
  } kCases[] = {
      {"quoted-printable", "quoted-printable"},
      {" Quoted-Printable ", "quoted-printable"},
      {"BASE64 (from cron)", "base64"},
      {"8bit", "8bit"},
      {"", "7bit"},
      {"(nothing)", "7bit"},
      {"x-uuencode", "x-uuencode"},
      {"base64 base64", "base64 base64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(transferEncodingName(c.value), c.name);
  }
}

// This decoder has no failure result: what is not an escape is copied, so "=G1" and a cut-off "=4"
// stay. A "=" before a line end, even with blanks between, joins the lines. Blanks at the end of a
// line are dropped only if they were written literally, so "a=20" keeps its blank.
TEST(DecodeQuotedPrintableTest, UndoesEscapesAndSoftBreaks) {
  // The expected text with a NUL byte needs an explicit length, because a view made from a plain
  // literal would end at the NUL.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view decoded;
  } kCases[] = {
      {"empty", "", ""},
      {"plain text", "hello\n", "hello\n"},
      {"trixie's cron", "caf=C3=A9 a=3Db\n1,2,3,=\n4,5\n", "caf\xC3\xA9 a=b\n1,2,3,4,5\n"},
      {"lower-case digits", "caf=c3=a9", "caf\xC3\xA9"},
      {"CR LF line ends stay", "a=3Db\r\nc=\r\nd\r\n", "a=b\r\ncd\r\n"},
      {"soft break at the end", "tail=", "tail"},
      {"soft break and trailing blanks", "a= \t\nb", "ab"},
      {"trailing blanks dropped", "a  \nb\t\n", "a\nb\n"},
      {"encoded trailing blank stays", "a=20\n", "a \n"},
      {"not an escape", "=G1 =4 x=", "=G1 =4 x"},
      {"lone = before the line end", "a=\nb=Z\n", "ab=Z\n"},
      {"escape cut by the end", "x=4", "x=4"},
      {"escape of a line end byte", "a=0D=0Ab", "a\r\nb"},
      {"NUL byte", "a=00b", std::string_view("a\0b", 3)},
      {"lone CR stays", "a\rb", "a\rb"},
      {"empty lines", "\n\n", "\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeQuotedPrintable(c.text), c.decoded);
  }
}

// Line ends are skipped and padding may be missing: "YWI" holds 18 bits, enough for the two bytes
// "ab", and the last two bits are dropped. "+/+/" covers the two symbols of the alphabet that are
// neither letters nor digits.
TEST(DecodeBase64Test, UndoesBase64) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view decoded;
  } kCases[] = {
      {"empty", "", ""},
      {"one group", "Y2Fm", "caf"},
      {"padding of two", "Y2Fmw6k=", "caf\xC3\xA9"},
      {"padding of one and a line end", "YWI=\n", "ab"},
      {"padding of two equals", "YQ==", "a"},
      {"no padding", "YWI", "ab"},
      {"line breaks", "Y2Fm\r\nw6kg\nYT1i\n", "caf\xC3\xA9 a=b"},
      {"all of the alphabet", "+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> decoded = decodeBase64(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.decoded);
  }
}

// Offsets count from zero in the encoded text. In the first case "caf" consists of valid base64
// characters, so the error is at offset 3. A lone character in the last group carries just six
// bits, too few for a byte, and is refused even though missing padding is not.
TEST(DecodeBase64Test, FailsOnWhatIsNotBase64) {
  const struct {
    std::string_view text;
    std::string_view failure;
  } kCases[] = {
      {"caf\xC3\xA9", "invalid base64: byte 0xC3 at offset 3"},
      {"Y2Fm.", "invalid base64: byte 0x2E at offset 4"},
      {"YQ==YQ==", "invalid base64: data after padding at offset 4"},
      {"Y2FmY", "invalid base64: a lone character in the last group"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> decoded = decodeBase64(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.failure);
    EXPECT_EQ(decoded.error().type(), kMimeErrorType);
  }
}

// Charset names match in either letter case. The iso-2022-jp text has eight bytes, but six of them
// are escape sequences that switch the character set, so a single character of three UTF-8 bytes
// results.
TEST(ConvertToUtf8Test, ConvertsWithIconv) {
  const struct {
    std::string_view charset;
    std::string_view text;
    std::string_view converted;
  } kCases[] = {
      {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"latin1", "\xFC", "\xC3\xBC"},
      {"windows-1252", "\x80", "\xE2\x82\xAC"},
      {"koi8-r", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"utf-16le", std::string_view("a\0", 2), "a"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"iso-8859-1", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.charset);
    base::Result<std::string> converted = convertToUtf8(c.text, c.charset);
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(*converted, c.converted);
  }
}

// A name with a slash counts as unknown. This matters because iconv implementations can read a
// suffix such as //TRANSLIT as an option, which would replace characters where an error is wanted.
// An incomplete sequence is one cut off by the end of the text, and the position is where it
// starts: in "abc" as utf-16le, "ab" forms one unit and "c" is left at byte 2.
TEST(ConvertToUtf8Test, FailsOnUnknownCharsetsAndInvalidText) {
  const struct {
    std::string_view charset;
    std::string_view text;
    std::string_view failure;
  } kCases[] = {
      {"x-no-such-charset", "a", "unknown charset: x-no-such-charset"},
      {"utf-8//TRANSLIT", "a", "unknown charset: utf-8//TRANSLIT"},
      {"../../tmp/x", "a", "unknown charset: ../../tmp/x"},
      {"", "a", "unknown charset: "},
      {"shift_jis", "a\x82", "incomplete shift_jis sequence at byte 1"},
      {"utf-16le", "abc", "incomplete utf-16le sequence at byte 2"},
      {"iso-2022-jp", "\x1B$B\xFF\xFF", "invalid iso-2022-jp sequence at byte 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.charset);
    base::Result<std::string> converted = convertToUtf8(c.text, c.charset);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), c.failure);
    EXPECT_EQ(converted.error().type(), kCharsetErrorType);
  }
}

// The transfer encoding is undone first, then the charset, and the result counts only if both
// succeed. "a=82" decodes well as quoted-printable but is incomplete shift_jis, so the body stays
// "a=82" and nothing is listed as undone. Multipart, non-text and unknown encodings also leave the
// body alone, but without reporting a failure. A charset of UTF-8 or US-ASCII needs no conversion
// and is not listed.
TEST(DecodeForReadingTest, ShowsSinglePartTextAsAMailReaderDoes) {
  // The "=" at the end of the first line is a soft break, so the shown body has "22,23" on one
  // line.
  const std::string kLongLine =
      "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,=\n"
      "23,24,25\n";
  // An empty undone together with no failure means there was nothing to do or the body was left
  // alone on purpose; a set failure gives the reason why decoding was given up.
  const struct {
    const char* name;
    HeaderBlock header;
    std::string body;
    std::string_view shown;
    std::string_view undone;
    std::optional<std::string_view> failure;
  } kCases[] = {
      {"trixie's cron",
       {{"Content-Type", {"text/plain; charset=UTF-8"}},
        {"Content-Transfer-Encoding", {"quoted-printable"}}},
       "caf=C3=A9 a=3Db\n" + kLongLine,
       "caf\xC3\xA9 a=b\n1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25\n",
       "quoted-printable",
       std::nullopt},
      {"bookworm's cron",
       {{"Content-Type", {"text/plain; charset=UTF-8"}}, {"Content-Transfer-Encoding", {"8bit"}}},
       "caf\xC3\xA9 a=3Db\n",
       "caf\xC3\xA9 a=3Db\n",
       "",
       std::nullopt},
      {"base64",
       {{"Content-Type", {"text/plain; charset=utf-8"}}, {"Content-Transfer-Encoding", {"base64"}}},
       "Y2Fmw6kgYT1i\n",
       "caf\xC3\xA9 a=b",
       "base64",
       std::nullopt},
      {"quoted-printable in iso-8859-1",
       {{"Content-Type", {"text/plain; charset=\"ISO-8859-1\""}},
        {"Content-Transfer-Encoding", {"Quoted-Printable"}}},
       "caf=E9\n",
       "caf\xC3\xA9\n",
       "quoted-printable, iso-8859-1",
       std::nullopt},
      {"8bit in iso-8859-1",
       {{"Content-Type", {"text/plain; charset=iso-8859-1"}},
        {"Content-Transfer-Encoding", {"8bit"}}},
       "caf\xE9",
       "caf\xC3\xA9",
       "iso-8859-1",
       std::nullopt},
      {"no Content-Type: text/plain in US-ASCII",
       {{"Content-Transfer-Encoding", {"quoted-printable"}}},
       "a=3Db",
       "a=b",
       "quoted-printable",
       std::nullopt},
      {"no MIME fields at all", {{"Subject", {"x"}}}, "a=3Db", "a=3Db", "", std::nullopt},
      {"text/html",
       {{"Content-Type", {"text/html"}}, {"Content-Transfer-Encoding", {"base64"}}},
       "PGI+",
       "<b>",
       "base64",
       std::nullopt},
      {"multipart stays",
       {{"Content-Type", {"multipart/mixed; boundary=b"}},
        {"Content-Transfer-Encoding", {"quoted-printable"}}},
       "--b\n\na=3Db\n--b--\n",
       "--b\n\na=3Db\n--b--\n",
       "",
       std::nullopt},
      {"application stays",
       {{"Content-Type", {"application/octet-stream"}}, {"Content-Transfer-Encoding", {"base64"}}},
       "Y2Fm",
       "Y2Fm",
       "",
       std::nullopt},
      {"unknown transfer encoding stays",
       {{"Content-Type", {"text/plain; charset=iso-8859-1"}},
        {"Content-Transfer-Encoding", {"x-uuencode"}}},
       "caf\xE9",
       "caf\xE9",
       "",
       std::nullopt},
      {"unknown charset stays, encoding and all",
       {{"Content-Type", {"text/plain; charset=x-unknown"}},
        {"Content-Transfer-Encoding", {"quoted-printable"}}},
       "caf=E9",
       "caf=E9",
       "",
       "unknown charset: x-unknown"},
      {"broken base64 stays",
       {{"Content-Type", {"text/plain"}}, {"Content-Transfer-Encoding", {"base64"}}},
       "not base64!",
       "not base64!",
       "",
       "invalid base64: byte 0x21 at offset 10"},
      {"text not in its charset stays",
       {{"Content-Type", {"text/plain; charset=shift_jis"}},
        {"Content-Transfer-Encoding", {"quoted-printable"}}},
       "a=82",
       "a=82",
       "",
       "incomplete shift_jis sequence at byte 1"},
      {"malformed Content-Type stays",
       {{"Content-Type", {"text"}}, {"Content-Transfer-Encoding", {"quoted-printable"}}},
       "a=3Db",
       "a=3Db",
       "",
       "malformed Content-Type: text"},
      {"us-ascii with 8-bit bytes is taken as it is",
       {{"Content-Type", {"text/plain; charset=us-ascii"}},
        {"Content-Transfer-Encoding", {"7bit"}}},
       "caf\xC3\xA9",
       "caf\xC3\xA9",
       "",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const and decodeForReading rewrites the body it is given, so it works on a
    // copy.
    std::string body = c.body;
    const BodyDecoding decoding = decodeForReading(c.header, body);
    EXPECT_EQ(body, c.shown);
    EXPECT_EQ(decoding.undone, c.undone);
    // Both sides must agree on whether there is a failure before the code below dereferences them.
    ASSERT_EQ(decoding.failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(decoding.failure->message(), *c.failure);
    }
  }
}

}  // namespace
}  // namespace mail
