#include "config/tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "describe_settings.hpp"

namespace config {
namespace {

TEST(ReadSettingsText, LowerCasesKeysAtEveryDepth) {
  const struct {
    const char* text;
    const char* tree;
  } kCases[] = {
      {"", "{}"},
      {"[Destinations]\nJournal_Enabled = false\n",
       "{destinations={journal_enabled=boolean:false}}"},
      {"A.B.C = 1\n[X.Y]\nZ = 'v'\n", "{a={b={c=integer:1}} x={y={z=string:v}}}"},
      {"T = { Inner = { KEY = true } }\n", "{t={inner={key=boolean:true}}}"},
      {"\"Dotted.Key\" = 1\n", "{dotted.key=integer:1}"},
      // Values keep their case; only keys change.
      {"K = \"MiXeD\"\n", "{k=string:MiXeD}"},
      // Unicode simple case mapping, not only ASCII.
      {"\"ÉTÉ\" = 1\n", "{été=integer:1}"},
      {"[[List]]\nName = 1\n", "{list=array}"},
      {"d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\nf = 1.5\n",
       "{d=date dt=date-time f=float t=time}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<SettingsTable> tree = readSettingsText(c.text);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(describeTree(*tree), c.tree);
  }
}

TEST(ReadSettingsText, KeysDifferingOnlyInCase) {
  const struct {
    const char* text;
    const char* tree;
  } kCases[] = {
      // Two tables merge, key by key.
      {"[Sentry]\ndsn = 'a'\n[sentry]\nother = 1\n", "{sentry={dsn=string:a other=integer:1}}"},
      // Otherwise the value written later wins, whatever the byte order of the keys.
      {"journal_enabled = true\nJournal_Enabled = false\n", "{journal_enabled=boolean:false}"},
      {"Journal_Enabled = false\njournal_enabled = true\n", "{journal_enabled=boolean:true}"},
      {"[Sentry]\ndsn = 'a'\n[x]\n[sentry.dsn]\ny = 1\n", "{sentry={dsn={y=integer:1}} x={}}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<SettingsTable> tree = readSettingsText(c.text);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(describeTree(*tree), c.tree);
  }
}

TEST(ReadSettingsText, ParseFailuresNameLineAndColumn) {
  const struct {
    std::string text;
    const char* message;
  } kCases[] = {
      {"a = ",
       "While parsing config: toml: line 1, column 5: Error while parsing key-value pair: "
       "encountered end-of-file"},
      {"[sentry]\ndsn = \"x\" y\n",
       "While parsing config: toml: line 2, column 11: Error while parsing key-value pair: "
       "expected a comment or whitespace, saw 'y'"},
      {"{\"a\": 1}\n",
       "While parsing config: toml: line 1, column 1: Error while parsing root table: expected "
       "keys, tables, whitespace or comments, saw '{'"},
      {"\xff\xfe",
       "While parsing config: toml: line 1, column 1: Encountered invalid utf-8 sequence"},
      // Characters the library's own tables once left to undefined behaviour.
      {"\xef\xbb\xbess",
       "While parsing config: toml: line 1, column 1: Error while parsing root table: expected "
       "keys, tables, whitespace or comments, saw '\xef\xbb\xbe'"},
      {"a = 1 \xc3\xa9",
       "While parsing config: toml: line 1, column 7: Error while parsing key-value pair: "
       "expected a comment or whitespace, saw '\xc3\xa9'"},
      {std::string("a = 1\0b", 7),
       "While parsing config: toml: line 1, column 6: Error while parsing decimal integer: "
       "expected digit, saw '\\u0000'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<SettingsTable> tree = readSettingsText(c.text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

// Texts that break one of the TOML reader's internal checks: with assertions on
// (the packaged build had them) each aborted the program, so that a cron job
// under the runner never ran. Each is a parse failure now, in every build.
TEST(ReadSettingsText, TextsThatBreakTheReadersChecksAreParseFailures) {
  const std::string kCases[] = {
      // The check at the start of a key, after "[" (the fuzzer's finds too).
      "[",
      "[\n",
      "[ \n",
      "[[\n",
      "[[ \n",
      "[\t\n",
      "[\r\n",
      "[#x\n",
      "[destinations\n[",
      "a.[\n",
      "[a.\n",
      std::string("[\0", 2),
      std::string("[\0\r", 3),
      "[;e\"",
      "[,destinatiojs]\n",
      "[\\estinations]\n",
      "[`enal\n",
      // The check at the start of a time of day, after a date's "T".
      "a = 1958-05-27T)7:32:00Z\n",
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    base::Result<SettingsTable> tree = readSettingsText(text);
    ASSERT_FALSE(tree);
    EXPECT_TRUE(tree.error().message().starts_with("While parsing config: toml: "))
        << tree.error().message();
  }
}

// A parse failure reaches standard error; the secret part of a DSN on a broken
// line must not come with it.
TEST(ReadSettingsText, ParseFailuresDoNotQuoteTheDsn) {
  const char* kSecret = "0123456789abcdef";
  const char* kCases[] = {
      "[sentry]\ndsn = \"https://0123456789abcdef@o1.ingest.example/1\n",
      "[sentry]\ndsn = https://0123456789abcdef@o1.ingest.example/1\n",
      "[sentry]\ndsn = \"https://0123456789abcdef@o1.ingest.example/1\" trailing\n",
      "[sentry]\ndsn = \"https://0123456789abcdef\\q@o1.ingest.example/1\"\n",
      "[sentry]\ndsn = '''https://0123456789abcdef@o1.ingest.example/1\n",
      "[sentry]\ndsn = \"https://0123456789abcdef@o1.ingest.example/1\"\ndsn = \"x\"\n",
      "[sentry]\ndsn = [\"https://0123456789abcdef@o1.ingest.example/1\"\n",
      "[sentry]\ndsn = {url = \"https://0123456789abcdef@o1.ingest.example/1\"\n",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    base::Result<SettingsTable> tree = readSettingsText(text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message().find(kSecret), std::string::npos) << tree.error().message();
  }
}

TEST(ReadSettingsText, BoundsNestingBeforeParsing) {
  auto dotted = [](std::size_t dots) {
    std::string key = "a";
    for (std::size_t i = 0; i < dots; ++i) key += ".a";
    return key;
  };
  const struct {
    const char* name;
    std::string text;
    const char* message;  // nullptr: parses
  } kCases[] = {
      {"dotted key at the limit", dotted(kMaxStructureMarks) + " = 1\n", nullptr},
      {"dotted key past the limit", "x = 1\n" + dotted(kMaxStructureMarks + 1) + " = 1\n",
       "While parsing config: toml: line 2: more than 1024 dots and opening brackets outside "
       "comment lines"},
      {"table header past the limit", "[" + dotted(kMaxStructureMarks) + "]\n",
       "While parsing config: toml: line 1: more than 1024 dots and opening brackets outside "
       "comment lines"},
      {"comment lines are not counted", "  # " + dotted(100000) + "\nx = 1\n", nullptr},
      {"a value after a comment line is", "# x\nx = \"" + dotted(kMaxStructureMarks + 1) + "\"\n",
       "While parsing config: toml: line 2: more than 1024 dots and opening brackets outside "
       "comment lines"},
      // The reader itself stops nested arrays and inline tables at 256.
      {"nested arrays", "x = " + std::string(1000, '['),
       "While parsing config: toml: line 1, column 261: Error while parsing value: exceeded "
       "maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<SettingsTable> tree = readSettingsText(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(tree) << tree.error().message();
    } else {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().message(), c.message);
    }
  }
}

TEST(ReadSettingsText, BoundsTheTotalLengthOfKeys) {
  // One long table name, repeated in the key of every value beneath it.
  std::string text = "[\"" + std::string(100000, 'k') + "\"]\n";
  for (int i = 0; i < 50; ++i) text += "v" + std::to_string(i) + " = 1\n";
  base::Result<SettingsTable> tree = readSettingsText(text);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(),
            "While parsing config: toml: the keys hold more than 4194304 bytes in all");
}

TEST(ReadSettingsText, ReleasesADeepTreeWithoutRecursion) {
  // As deep as the bound allows, then torn down; run under ASan this shows the
  // stack holds.
  std::string text = "[a";
  for (std::size_t i = 2; i < kMaxStructureMarks; ++i) text += ".a";
  text += "]\nb.c = 1\n";
  base::Result<SettingsTable> tree = readSettingsText(text);
  ASSERT_TRUE(tree) << tree.error().message();
}

}  // namespace
}  // namespace config
