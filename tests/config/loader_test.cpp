#include "config/loader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "config/configuration.hpp"
#include "describe_settings.hpp"
#include "fake_file_system.hpp"

namespace config {
namespace {

constexpr std::string_view kPath = "/etc/brindle/quillpost.toml";

// Runs the whole loading over an in-memory world, with the built-in defaults.
std::string loadedSettings(const base::Environment& env, std::optional<std::string> file) {
  base::Host host;
  host.environment = env;
  base::FakeFileSystem files;
  if (file) files.files[std::string(kPath)] = *file;
  std::expected<Configuration, LoadFailure> loaded = loadConfiguration(defaultConfig, host, files);
  if (!loaded) {
    return "failed" + (loaded.error().filePath ? " at " + *loaded.error().filePath : "") + ": " +
           loaded.error().failure.message();
  }
  return describeConfiguration(*loaded);
}

TEST(LoadConfiguration, LayersDefaultsFileAndEnvironment) {
  const struct {
    const char* name;
    base::Environment env;
    std::optional<std::string> file;
    const char* settings;
  } kCases[] = {
      {"defaults only", {}, std::nullopt, "journal=true sentry=false dsn="},
      {"empty file", {}, "", "journal=true sentry=false dsn="},
      {"one key of a table keeps the other's default",
       {},
       "[destinations]\nsentry_enabled = true\n",
       "journal=true sentry=true dsn="},
      {"capitalised table and mixed-case key",
       {},
       "[DESTINATIONS]\nJournal_Enabled = false\n",
       "journal=false sentry=false dsn="},
      {"unknown tables and keys",
       {},
       "top = 1\n[other]\nx = [1, 2]\n[destinations]\nextra = 'x'\n[sentry.deeper]\ny = 2\n",
       "journal=true sentry=false dsn="},
      {"quoted dotted key",
       {},
       "\"destinations.journal_enabled\" = false\n",
       "journal=false sentry=false dsn="},
      {"quoted dotted key wins over the nested one",
       {},
       "\"destinations.journal_enabled\" = false\n[destinations]\njournal_enabled = true\n",
       "journal=false sentry=false dsn="},
      {"quoted key holding part of the path",
       {},
       "[\"sentry.x\"]\ny = 1\n[sentry]\ndsn = 'd'\n",
       "journal=true sentry=false dsn=d"},
      {"variable over file",
       {{"QUILLPOST_SENTRY__DSN", "https://k@h/1"}},
       "[sentry]\ndsn = 'file'\n",
       "journal=true sentry=false dsn=https://k@h/1"},
      {"variable without a file",
       {{"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "true"}},
       std::nullopt,
       "journal=true sentry=true dsn="},
      {"variable text is not trimmed",
       {{"QUILLPOST_SENTRY__DSN", " x "}},
       std::nullopt,
       "journal=true sentry=false dsn= x "},
      {"empty variable is ignored",
       {{"QUILLPOST_SENTRY__DSN", ""}},
       "[sentry]\ndsn = 'file'\n",
       "journal=true sentry=false dsn=file"},
      {"lower-case variable name has no effect",
       {{"quillpost_sentry__dsn", "x"}},
       std::nullopt,
       "journal=true sentry=false dsn="},
      {"table variable hides the table",
       {{"QUILLPOST_DESTINATIONS", "x"}},
       "[destinations]\njournal_enabled = true\nsentry_enabled = true\n",
       "journal=false sentry=false dsn="},
      {"a key's own variable beats its table variable",
       {{"QUILLPOST_DESTINATIONS", "x"}, {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "1"}},
       std::nullopt,
       "journal=false sentry=true dsn="},
      {"empty table variable hides nothing",
       {{"QUILLPOST_DESTINATIONS", ""}},
       std::nullopt,
       "journal=true sentry=false dsn="},
      {"table variable of the other table",
       {{"QUILLPOST_SENTRY", "x"}},
       "[sentry]\ndsn = 'file'\n",
       "journal=true sentry=false dsn="},
      {"date where a table is expected",
       {},
       "destinations = 1979-05-27\n",
       "journal=false sentry=false dsn="},
      {"time where a table is expected",
       {},
       "sentry = 07:32:00\n",
       "journal=true sentry=false dsn="},
      {"keys differing in case: the later one wins",
       {},
       "[destinations]\nJOURNAL_ENABLED = false\njournal_Enabled = true\n",
       "journal=true sentry=false dsn="},
      // "dſn" equals "dsn" without regard to case (the long s is a lower-case s),
      // but the exact key, here from the defaults, comes first.
      {"an exact key before a case-blind one",
       {},
       "[sentry]\n\"dſn\" = 'x'\n",
       "journal=true sentry=false dsn="},
      {"json content in a json-named file fails as TOML",
       {},
       "{\"sentry\": {}}\n",
       "failed at /etc/brindle/quillpost.toml: While parsing config: toml: line 1, column 1: "
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '{'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadedSettings(c.env, c.file), c.settings);
  }
}

// The conversions themselves are decode_test.cpp's; here, values that come
// from variables (always text) and over the defaults.
TEST(LoadConfiguration, ConvertsValuesWeakly) {
  const struct {
    const char* name;
    const char* file;
    base::Environment env;
    const char* settings;
  } kCases[] = {
      {"integer two over a default",
       "[destinations]\nsentry_enabled = 2\n",
       {},
       "journal=true sentry=true dsn="},
      {"variable 0",
       "",
       {{"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED", "0"}},
       "journal=false sentry=false dsn="},
      {"variable t",
       "",
       {{"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "t"}},
       "journal=true sentry=true dsn="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadedSettings(c.env, c.file), c.settings);
  }
}

// The problems themselves are decode_test.cpp's; here, the wrapping, and
// problems that the layering makes.
TEST(LoadConfiguration, DecodingProblems) {
  const struct {
    const char* name;
    const char* file;
    base::Environment env;
    const char* message;
  } kCases[] = {
      {"flag variable yes",
       "",
       {{"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED", "yes"}},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.journal_enabled' cannot parse value as 'bool': parseBool: parsing \"yes\": "
       "invalid syntax"},
      {"a DSN typed into a flag variable has its password masked",
       "",
       {{"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "https://pub:SECRET@host/1"}},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.sentry_enabled' cannot parse value as 'bool': parseBool: parsing "
       "\"https://pub:xxxxx@host/1\": invalid syntax"},
      {"a table variable for a key the file made a value",
       "destinations = true\n",
       {{"QUILLPOST_DESTINATIONS", "x"}},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations' expected a map or struct, got \"string\""},
      {"dsn of a table beneath it",
       "[sentry]\ndsn = 'x'\n\"dsn.y\" = 1\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'sentry.dsn' expected type 'string', got unconvertible type 'table'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadedSettings(c.env, c.file), std::string("failed: ") + c.message);
  }
}

TEST(LoadConfiguration, FileFailuresNameThePath) {
  base::FakeFileSystem files;
  files.unreadable["/etc/brindle/quillpost.yaml"] = EACCES;
  files.files["/etc/quillpost.toml"] = "";
  std::expected<Configuration, LoadFailure> loaded =
      loadConfiguration(defaultConfig, base::Host(), files);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().filePath.value_or("(none)"), "/etc/brindle/quillpost.yaml");
  EXPECT_EQ(loaded.error().failure.message(),
            "open /etc/brindle/quillpost.yaml: permission denied");
}

TEST(LoadConfiguration, BuiltinTextThatDoesNotParse) {
  std::expected<Configuration, LoadFailure> loaded =
      loadConfiguration("[destinations", base::Host(), base::FakeFileSystem());
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().filePath);
  EXPECT_EQ(loaded.error().failure.message(),
            "readConfig: While parsing config: toml: line 1, column 14: Error while parsing table "
            "header: encountered end-of-file");
  ASSERT_NE(loaded.error().failure.cause(), nullptr);
}

}  // namespace
}  // namespace config
