#include "reporting/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(SanitizeUtf8, ReplacesEachByteOutsideAValidSequence) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"empty", "", ""},
      {"ascii", "cron: done", "cron: done"},
      {"NUL and controls stay", std::string("a\0b\x01\x7f", 5), std::string("a\0b\x01\x7f", 5)},
      {"two, three, four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + kR + "z"},
      {"Latin-1 byte", "caf\xE9", "caf" + kR},
      {"truncated at end", "x\xE2\x82", "x" + kR + kR},
      {"truncated before ASCII", "\xE2\x82z", kR + kR + "z"},
      {"overlong slash", "\xC0\xAF", kR + kR},
      {"overlong three-byte", "\xE0\x80\xAF", kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"never-used lead bytes", "\xF5\xFE\xFF", kR + kR + kR},
      {"valid after invalid", "\xFF\xC3\xA9", kR + "\xC3\xA9"},
      {"U+FFFD itself stays", kR, kR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reporting::sanitizeUtf8(c.in), c.out);
    EXPECT_EQ(reporting::isValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(reporting::isValidUtf8(reporting::sanitizeUtf8(c.in)));
  }
}

TEST(SanitizeUtf8, ReachesEveryStringAndKeyOfAJsonValue) {
  nlohmann::json value = {
      {"message", "body \xFF"},
      {"list", {"ok", "\xC0"}},
      {"nested", {{"key\xFE", "v\x80"}, {"n", 7}}},
  };
  reporting::sanitizeUtf8(value);
  EXPECT_EQ(value["message"], "body " + kR);
  EXPECT_EQ(value["list"][1], kR);
  EXPECT_EQ(value["nested"]["key" + kR], "v" + kR);
  EXPECT_EQ(value["nested"]["n"], 7);
  EXPECT_NO_THROW((void)value.dump());
}

}  // namespace
