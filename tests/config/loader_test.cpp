#include "config/loader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/configuration.hpp"
#include "config/decode.hpp"
#include "config/layering.hpp"
#include "config/search.hpp"
#include "config/tree.hpp"
#include "fake_file_system.hpp"

namespace config {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

TEST(ConfigSearchDirectories, HomeExpansionAndNormalisation) {
  const struct {
    const char* name;
    base::Environment env;
    std::optional<std::string> cwd;
    const char* directories;
  } kCases[] = {
      {"HOME unset", {}, "/w", "/etc/brindle /etc"},
      {"HOME set", {{"HOME", "/home/ann"}}, "/w", "/home/ann/.config/brindle /etc/brindle /etc"},
      {"HOME empty is relative to the working directory",
       {{"HOME", ""}},
       "/w/x",
       "/w/x/.config/brindle /etc/brindle /etc"},
      {"relative HOME with dot-dot",
       {{"HOME", "a/../../b//"}},
       "/w/x",
       "/w/b/.config/brindle /etc/brindle /etc"},
      {"dot-dot past the root",
       {{"HOME", "/../../h"}},
       "/w",
       "/h/.config/brindle /etc/brindle /etc"},
      {"variables in HOME",
       {{"HOME", "$BASE/${USER}x/$UNSET"}, {"BASE", "/srv"}, {"USER", "ann"}},
       "/w",
       "/srv/annx/.config/brindle /etc/brindle /etc"},
      {"bad references: ${} dropped, lone $ kept",
       {{"HOME", "/a${}b$/c${x"}},
       "/w",
       "/ab$/cx/.config/brindle /etc/brindle /etc"},
      {"a special variable name",
       {{"HOME", "/a$1b"}, {"1", "one"}},
       "/w",
       "/aoneb/.config/brindle /etc/brindle /etc"},
      // HOME is joined and normalised before its variables are replaced.
      {"dot-dot before expansion",
       {{"HOME", "$D/../.."}, {"D", "/etc/x"}},
       "/w",
       "/.config/brindle /etc/brindle /etc"},
      {"dot-dot after expansion",
       {{"HOME", "$D"}, {"D", "/etc/x/../../y"}},
       "/w",
       "/y/.config/brindle /etc/brindle /etc"},
      {"unknown working directory drops a relative HOME",
       {{"HOME", ""}},
       std::nullopt,
       "/etc/brindle /etc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.cwd = c.cwd;
    EXPECT_EQ(joined(configSearchDirectories(c.env, files)), c.directories);
  }
}

TEST(FindConfigFile, FirstPresentCandidateWins) {
  const struct {
    const char* name;
    std::vector<std::string> present;
    const char* chosen;  // nullptr: none
  } kCases[] = {
      {"nothing anywhere", {}, nullptr},
      {"an earlier directory hides the later ones",
       {"/etc/quillpost.toml", "/etc/brindle/quillpost.toml"},
       "/etc/brindle/quillpost.toml"},
      {"json before toml",
       {"/etc/brindle/quillpost.toml", "/etc/brindle/quillpost.json"},
       "/etc/brindle/quillpost.json"},
      {"home first",
       {"/etc/brindle/quillpost.json", "/home/ann/.config/brindle/quillpost"},
       "/home/ann/.config/brindle/quillpost"},
      {"no extension last", {"/etc/quillpost", "/etc/quillpost.ini"}, "/etc/quillpost.ini"},
      {"unknown extensions are not candidates",
       {"/etc/quillpost.conf", "/etc/quillpost.TOML"},
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    for (const std::string& path : c.present) files.files[path] = "";
    std::optional<std::string> chosen = findConfigFile({{"HOME", "/home/ann"}}, files);
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen) << *chosen;
    } else {
      EXPECT_EQ(chosen.value_or("(none)"), c.chosen);
    }
  }
}

TEST(FindConfigFile, TriesTheNamesInOrder) {
  base::FakeFileSystem files;
  std::vector<std::string> expected;
  for (std::string_view name : kConfigFileNames) expected.push_back("/etc/" + std::string(name));
  // Each round removes the winner; the next name in the list must follow.
  for (const std::string& path : expected) files.files[path] = "";
  for (const std::string& path : expected) {
    EXPECT_EQ(findConfigFile({}, files).value_or("(none)"), path);
    files.files.erase(path);
  }
  EXPECT_EQ(joined(expected),
            "/etc/quillpost.json /etc/quillpost.toml /etc/quillpost.yaml /etc/quillpost.yml "
            "/etc/quillpost.properties /etc/quillpost.props /etc/quillpost.prop "
            "/etc/quillpost.hcl /etc/quillpost.tfvars /etc/quillpost.dotenv /etc/quillpost.env "
            "/etc/quillpost.ini /etc/quillpost");
}

std::string settingsOf(const Configuration& c) {
  return std::string("journal=") + (c.destinations.journalEnabled ? "true" : "false") +
         " sentry=" + (c.destinations.sentryEnabled ? "true" : "false") + " dsn=" + c.sentry.dsn;
}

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
  return settingsOf(*loaded);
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

TEST(LoadConfiguration, ConvertsValuesWeakly) {
  const struct {
    const char* name;
    const char* file;
    base::Environment env;
    const char* settings;
  } kCases[] = {
      {"string false",
       "[destinations]\njournal_enabled = 'false'\n",
       {},
       "journal=false sentry=false dsn="},
      {"integer zero",
       "[destinations]\njournal_enabled = 0\n",
       {},
       "journal=false sentry=false dsn="},
      {"integer two", "[destinations]\nsentry_enabled = 2\n", {}, "journal=true sentry=true dsn="},
      {"float zero and nonzero",
       "[destinations]\njournal_enabled = -0.0\nsentry_enabled = 0.5\n",
       {},
       "journal=false sentry=true dsn="},
      {"NaN is not zero",
       "[destinations]\njournal_enabled = nan\nsentry_enabled = nan\n",
       {},
       "journal=true sentry=true dsn="},
      {"empty string is false",
       "[destinations]\njournal_enabled = ''\n",
       {},
       "journal=false sentry=false dsn="},
      {"flag words",
       "[destinations]\njournal_enabled = 'F'\nsentry_enabled = 'True'\n",
       {},
       "journal=false sentry=true dsn="},
      {"variable 0",
       "",
       {{"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED", "0"}},
       "journal=false sentry=false dsn="},
      {"variable t",
       "",
       {{"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "t"}},
       "journal=true sentry=true dsn="},
      {"dsn integer", "[sentry]\ndsn = 42\n", {}, "journal=true sentry=false dsn=42"},
      {"dsn negative integer",
       "[sentry]\ndsn = -9223372036854775808\n",
       {},
       "journal=true sentry=false dsn=-9223372036854775808"},
      {"dsn true", "[sentry]\ndsn = true\n", {}, "journal=true sentry=false dsn=1"},
      {"dsn false", "[sentry]\ndsn = false\n", {}, "journal=true sentry=false dsn=0"},
      {"dsn 3.0", "[sentry]\ndsn = 3.0\n", {}, "journal=true sentry=false dsn=3"},
      {"dsn 1.5", "[sentry]\ndsn = 1.5\n", {}, "journal=true sentry=false dsn=1.5"},
      {"dsn -inf", "[sentry]\ndsn = -inf\n", {}, "journal=true sentry=false dsn=-Inf"},
      {"dsn 1e21",
       "[sentry]\ndsn = 1e21\n",
       {},
       "journal=true sentry=false dsn=1000000000000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadedSettings(c.env, c.file), c.settings);
  }
}

TEST(FloatText, ShortestDigitsWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {3.0, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1.2345e-3, "0.0012345"},
      {5e-324,
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000005"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(floatText(c.value), c.text);
  }
  EXPECT_EQ(floatText(1.7976931348623157e308).size(), 309u);
}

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
      {"flag text is quoted with escapes",
       "[destinations]\nsentry_enabled = \"a\\\\b\\\"c\\n\"\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.sentry_enabled' cannot parse value as 'bool': parseBool: parsing "
       "\"a\\\\b\\\"c\\n\": invalid syntax"},
      {"a DSN typed into a flag has its password masked",
       "",
       {{"QUILLPOST_DESTINATIONS__SENTRY_ENABLED", "https://pub:SECRET@host/1"}},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.sentry_enabled' cannot parse value as 'bool': parseBool: parsing "
       "\"https://pub:xxxxx@host/1\": invalid syntax"},
      {"sentry as a string",
       "sentry = 'https://k@h/1'\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'sentry' expected a map or struct, got \"string\""},
      {"two problems in field order",
       "[sentry]\ndsn = ['x']\n[destinations]\njournal_enabled = 'yes'\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.journal_enabled' cannot parse value as 'bool': parseBool: parsing \"yes\": "
       "invalid syntax\n"
       "'sentry.dsn' expected type 'string', got unconvertible type 'array'"},
      {"every field wrong",
       "destinations = { journal_enabled = { a = 1 }, sentry_enabled = 1979-05-27 }\n"
       "sentry = [1]\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations.journal_enabled' expected type 'bool', got unconvertible type 'table'\n"
       "'destinations.sentry_enabled' expected type 'bool', got unconvertible type 'date'\n"
       "'sentry' expected a map or struct, got \"array\""},
      {"dsn date-time",
       "[sentry]\ndsn = 1979-05-27T07:32:00\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'sentry.dsn' expected type 'string', got unconvertible type 'date-time'"},
      {"table kinds",
       "destinations = 1\nsentry = 1.5\n",
       {},
       "unmarshal: decoding failed due to the following error(s):\n\n"
       "'destinations' expected a map or struct, got \"integer\"\n"
       "'sentry' expected a map or struct, got \"float\""},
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

TEST(DefaultConfig, IsTheBuiltinText) {
  EXPECT_EQ(defaultConfig.size(), 147u);
  EXPECT_EQ(defaultConfig,
            "[destinations]\n\n# Log mails to systemd journal\njournal_enabled = true\n\n"
            "# Log mails to Sentry as messages\nsentry_enabled = false\n\n[sentry]\ndsn = \"\"\n");
}

// The layering itself, seen in the resolved tree rather than the record: keys
// the record does not have still follow the same rules.
TEST(ResolveSettings, KeysOutsideTheRecord) {
  base::Result<SettingsTable> defaults = readSettingsText(defaultConfig);
  ASSERT_TRUE(defaults);
  base::Result<SettingsTable> file =
      readSettingsText("extra = 1\n[t]\nu = 'file'\nv = 'file'\n[sentry]\ndsn = 'd'\n");
  ASSERT_TRUE(file);
  const base::Environment env = {{"QUILLPOST_T__U", "env"},
                                 {"QUILLPOST_EXTRA", ""},
                                 {"QUILLPOST_NOT__IN__FILE", "x"},
                                 {"QUILLPOST_SENTRY", "hide"}};
  SettingsTable resolved = resolveSettings(*defaults, &*file, env);

  std::vector<std::string> seen;
  for (const auto& [key, value] : resolved.entries) {
    if (!value.table) {
      seen.push_back(key + "=" + std::string(kindName(value.kind)));
      continue;
    }
    for (const auto& [inner, leaf] : value.table->entries) {
      seen.push_back(key + "." + inner + "=" +
                     (leaf.kind == SettingValue::Kind::kString ? leaf.text
                                                               : std::string(kindName(leaf.kind))));
    }
  }
  EXPECT_EQ(joined(seen),
            "destinations.journal_enabled=boolean destinations.sentry_enabled=boolean "
            "extra=integer t.u=env t.v=file");
}

}  // namespace
}  // namespace config
