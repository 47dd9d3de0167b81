/*
 * Checks how a mail body is read to its end and trimmed. The small sources here wrap a
 * StringSource and change what it says about its size, so readToEnd() meets missing and wrong
 * hints as well as the source's own. The table tests put read-ahead text into the string first,
 * let readToEnd() append the rest and then trim, as the two calls work on the same string in
 * place. The last test goes through MailReader, where a failing source must yield an error and no
 * text.
 */
#include "mail/body.hpp"

#include <errno.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "failing_source.hpp"
#include "gtest/gtest.h"
#include "mail/reader.hpp"

namespace mail {
namespace {

// A source that, like a pipe, cannot tell how much is left.
class UnsizedSource final : public ByteSource {
 public:
  // sizeHint() is not overridden, so whatever inner_ knows about its length stays hidden and the
  // base class answers.
  explicit UnsizedSource(std::string_view text, size_t maxRead = SIZE_MAX)
      : inner_(text, maxRead) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    return inner_.read(buffer, size);
  }

 private:
  StringSource inner_;
};

// A regular file that grew or shrank after its size was taken.
class MisleadingSource final : public ByteSource {
 public:
  // The hint is independent of the text, so it can be smaller or larger than what read() delivers.
  MisleadingSource(std::string_view text, size_t hint) : inner_(text), hint_(hint) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    return inner_.read(buffer, size);
  }
  std::optional<size_t> sizeHint() const override { return hint_; }

 private:
  StringSource inner_;
  size_t hint_;
};

TEST(TrimUnicodeSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
  // White space is recognised as whole UTF-8 characters. C2 A0 is a no-break space and goes, but
  // A0 alone is no character and stays. At the end of 78 80 C2 A0 the last two bytes go together,
  // while the stray 80 before them must remain.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
  } kCases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"empty lines around a word", "\n\n   Hello\n\n\n", "Hello"},
      {"inside stays", "  a \t b  ", "a \t b"},
      {"CR LF inside stays", "line one\r\nline two\r\n", "line one\r\nline two"},
      {"no-break space at the ends", "\xC2\xA0Hello\xC2\xA0", "Hello"},
      {"lone 0xA0 bytes stay", "\xA0Hello\xA0", "\xA0Hello\xA0"},
      {"next line and ogham space", "\xC2\x85\xE1\x9A\x80x\xE1\x9A\x80\xC2\x85", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow, medium and ideographic spaces", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"zero-width space is no white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"information separators are no white space", "\x1Cx\x1F", "\x1Cx\x1F"},
      {"overlong spaces are invalid", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"cut sequence at the end", " x\xE2\x80 ", "x\xE2\x80"},
      {"lead byte before a space", "x\xE2 ", "x\xE2"},
      {"stray continuation byte before no-break space", "x\x80\xC2\xA0", "x\x80"},
      {"invalid bytes inside", " x\xFFy ", "x\xFFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text(c.text);
    trimUnicodeSpace(text);
    EXPECT_EQ(text, c.trimmed);
  }
}

TEST(ReadToEndTest, ReadsTheWholeBodyOnce) {
  // Larger than the first few page blocks together.
  const std::string big = "\n" + std::string(5 << 20, 'b') + "c\n";
  // Cuts the line feed at either end: of 5242883 bytes in big, 5242881 remain.
  const std::string bigTrimmed = big.substr(1, big.size() - 2);
  // readAhead is in the string before the call and rest comes from the source. A maxRead of 3
  // splits the CR LF pairs across reads, and 65536 makes a body of 5 MiB need many of them.
  const struct {
    const char* name;
    std::string readAhead;
    std::string rest;
    std::string_view text;
    bool sized;
    size_t maxRead;
  } kCases[] = {
      {"all read ahead", "  Hello\n", "", "Hello", true, SIZE_MAX},
      {"read ahead and rest", "  Hel", "lo \n", "Hello", true, SIZE_MAX},
      {"rest in small reads", "", " Hello\r\nWorld\r\n", "Hello\r\nWorld", false, 3},
      {"empty body", "", "", "", false, SIZE_MAX},
      {"big sized body", "", big, bigTrimmed, true, SIZE_MAX},
      {"big unsized body", "\n", big.substr(1), bigTrimmed, false, SIZE_MAX},
      {"big unsized body in pipe-sized reads", "", big, bigTrimmed, false, 65536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.readAhead;
    base::Result<void> read;
    if (c.sized) {
      StringSource source(c.rest, c.maxRead);
      read = readToEnd(source, text);
    } else {
      UnsizedSource source(c.rest, c.maxRead);
      read = readToEnd(source, text);
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    trimUnicodeSpace(text);
    // Shows the size on failure, because printing the text could mean 5 MiB.
    EXPECT_TRUE(text == c.text) << text.size() << " bytes";
  }
}

TEST(ReadToEndTest, CopesWithAWrongSizeHint) {
  const std::string body = std::string(300000, 'x') + "y";
  // The body has 300001 bytes. Hints of 1 and 1000 must not end the reading early, and twice the
  // size must not leave unused bytes at the end of the text.
  for (size_t hint : {size_t{1}, size_t{1000}, body.size(), body.size() * 2}) {
    SCOPED_TRACE(hint);
    MisleadingSource source(body, hint);
    std::string text;
    ASSERT_TRUE(readToEnd(source, text).has_value());
    EXPECT_TRUE(text == body);
  }
}

TEST(MailReaderTest, ReadBodyDiscardsTheBodyOnAReadFailure) {
  // The sizes vary how much body text precedes the failure, from the few bytes after the header to
  // more than 3 MiB.
  for (size_t size : {size_t{0}, size_t{10}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string mail = "A: 1\n\nread ahead" + std::string(size, 'x');
    MailReader reader(std::make_unique<FailingSource>(mail, EIO), UINT64_MAX);
    // The header ends at the empty line, so the body starts with "read ahead". It has to be read
    // first for readBody() to start there.
    ASSERT_TRUE(reader.readHeader().has_value());
    base::Result<std::string> text = reader.readBody();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "read /dev/stdin: input/output error");
  }
}

}  // namespace
}  // namespace mail
