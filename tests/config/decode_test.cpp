#include "config/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "config/tree.hpp"
#include "describe_settings.hpp"

namespace config {
namespace {

std::string decoded(const SettingsTable& tree) {
  base::Result<Configuration> configuration = decodeConfiguration(tree);
  if (!configuration) return "failed: " + configuration.error().message();
  return describeConfiguration(*configuration);
}

// The decoding of `text` read as a settings tree, as if it were all that the
// layering resolved.
std::string decodedText(const char* text) {
  base::Result<SettingsTable> tree = readSettingsText(text);
  if (!tree) return "does not parse: " + tree.error().message();
  return decoded(*tree);
}

TEST(DecodeConfiguration, ConvertsValuesWeakly) {
  const struct {
    const char* name;
    const char* text;
    const char* settings;
  } kCases[] = {
      {"every field starts zeroed", "", "journal=false sentry=false dsn="},
      {"flags", "[destinations]\njournal_enabled = true\n", "journal=true sentry=false dsn="},
      {"keys that no field takes",
       "top = 1\n[other]\nx = [1, 2]\n[destinations]\nextra = 'x'\n[sentry.deeper]\ny = 2\n",
       "journal=false sentry=false dsn="},
      {"string false", "[destinations]\njournal_enabled = 'false'\n",
       "journal=false sentry=false dsn="},
      {"integer zero and two", "[destinations]\njournal_enabled = 0\nsentry_enabled = 2\n",
       "journal=false sentry=true dsn="},
      {"float zero and nonzero", "[destinations]\njournal_enabled = -0.0\nsentry_enabled = 0.5\n",
       "journal=false sentry=true dsn="},
      {"NaN is not zero", "[destinations]\njournal_enabled = nan\nsentry_enabled = nan\n",
       "journal=true sentry=true dsn="},
      {"empty string is false", "[destinations]\njournal_enabled = ''\nsentry_enabled = true\n",
       "journal=false sentry=true dsn="},
      {"flag words", "[destinations]\njournal_enabled = 'F'\nsentry_enabled = 'True'\n",
       "journal=false sentry=true dsn="},
      {"flag digits", "[destinations]\njournal_enabled = '1'\n", "journal=true sentry=false dsn="},
      {"dsn text is not trimmed", "[sentry]\ndsn = ' x '\n", "journal=false sentry=false dsn= x "},
      {"dsn integer", "[sentry]\ndsn = 42\n", "journal=false sentry=false dsn=42"},
      {"dsn negative integer", "[sentry]\ndsn = -9223372036854775808\n",
       "journal=false sentry=false dsn=-9223372036854775808"},
      {"dsn true", "[sentry]\ndsn = true\n", "journal=false sentry=false dsn=1"},
      {"dsn false", "[sentry]\ndsn = false\n", "journal=false sentry=false dsn=0"},
      {"dsn 3.0", "[sentry]\ndsn = 3.0\n", "journal=false sentry=false dsn=3"},
      {"dsn 1.5", "[sentry]\ndsn = 1.5\n", "journal=false sentry=false dsn=1.5"},
      {"dsn -inf", "[sentry]\ndsn = -inf\n", "journal=false sentry=false dsn=-Inf"},
      {"dsn 1e21", "[sentry]\ndsn = 1e21\n",
       "journal=false sentry=false dsn=1000000000000000000000"},
      {"a date where a table is expected leaves its fields",
       "destinations = 1979-05-27\n[sentry]\ndsn = 'd'\n", "journal=false sentry=false dsn=d"},
      {"a time where a table is expected", "sentry = 07:32:00\n",
       "journal=false sentry=false dsn="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodedText(c.text), c.settings);
  }
}

SettingValue textValue(std::string text) {
  SettingValue value;
  value.text = std::move(text);
  return value;
}

SettingValue tableValue(std::initializer_list<std::pair<const char*, SettingValue>> entries) {
  SettingValue value;
  value.kind = SettingValue::Kind::kTable;
  value.table = std::make_shared<SettingsTable>();
  for (const auto& [key, entry] : entries) value.table->set(key, entry);
  return value;
}

// The layering keeps the keys as the file spells them after lower-casing, so a
// field also takes a key that equals its name only without regard to case.
TEST(DecodeConfiguration, FindsAFieldExactlyThenWithoutCase) {
  const struct {
    const char* name;
    SettingValue root;
    const char* settings;
  } kCases[] = {
      {"upper-case keys",
       tableValue({{"SENTRY", tableValue({{"DSN", textValue("upper")}})},
                   {"Destinations", tableValue({{"Journal_Enabled", textValue("true")}})}}),
       "journal=true sentry=false dsn=upper"},
      {"the long s is a lower-case s",
       tableValue({{"\xC5\xBF"
                    "entry",
                    tableValue({{"d\xC5\xBFn", textValue("long s")}})}}),
       "journal=false sentry=false dsn=long s"},
      {"an exact key before a case-blind one",
       tableValue(
           {{"sentry", tableValue({{"DSN", textValue("upper")}, {"dsn", textValue("exact")}})}}),
       "journal=false sentry=false dsn=exact"},
      {"other letters do not stand in",
       tableValue({{"sentry", tableValue({{"d\xC3\x9Fn", textValue("sharp s")},
                                          {"dsn_", textValue("longer")},
                                          {"ds", textValue("shorter")}})}}),
       "journal=false sentry=false dsn="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(*c.root.table), c.settings);
  }
}

TEST(DecodeConfiguration, NamesEveryProblemInFieldOrder) {
  const char* kHead = "failed: decoding failed due to the following error(s):\n\n";
  const struct {
    const char* name;
    const char* text;
    const char* problems;
  } kCases[] = {
      {"a flag word it does not know", "[destinations]\njournal_enabled = 'yes'\n",
       "'destinations.journal_enabled' cannot parse value as 'bool': parseBool: parsing \"yes\": "
       "invalid syntax"},
      {"flag text is quoted with escapes", "[destinations]\nsentry_enabled = \"a\\\\b\\\"c\\n\"\n",
       "'destinations.sentry_enabled' cannot parse value as 'bool': parseBool: parsing "
       "\"a\\\\b\\\"c\\n\": invalid syntax"},
      {"a DSN typed into a flag has its password masked",
       "[destinations]\nsentry_enabled = 'https://pub:SECRET@host/1'\n",
       "'destinations.sentry_enabled' cannot parse value as 'bool': parseBool: parsing "
       "\"https://pub:xxxxx@host/1\": invalid syntax"},
      {"sentry as a string", "sentry = 'https://k@h/1'\n",
       "'sentry' expected a map or struct, got \"string\""},
      {"two problems in field order",
       "[sentry]\ndsn = ['x']\n[destinations]\njournal_enabled = 'yes'\n",
       "'destinations.journal_enabled' cannot parse value as 'bool': parseBool: parsing \"yes\": "
       "invalid syntax\n"
       "'sentry.dsn' expected type 'string', got unconvertible type 'array'"},
      {"every field wrong",
       "destinations = { journal_enabled = { a = 1 }, sentry_enabled = 1979-05-27 }\n"
       "sentry = [1]\n",
       "'destinations.journal_enabled' expected type 'bool', got unconvertible type 'table'\n"
       "'destinations.sentry_enabled' expected type 'bool', got unconvertible type 'date'\n"
       "'sentry' expected a map or struct, got \"array\""},
      {"dsn date-time", "[sentry]\ndsn = 1979-05-27T07:32:00\n",
       "'sentry.dsn' expected type 'string', got unconvertible type 'date-time'"},
      {"dsn time", "[sentry]\ndsn = 07:32:00\n",
       "'sentry.dsn' expected type 'string', got unconvertible type 'time'"},
      {"dsn a table", "[sentry.dsn]\ny = 1\n",
       "'sentry.dsn' expected type 'string', got unconvertible type 'table'"},
      {"table kinds", "destinations = 1\nsentry = 1.5\n",
       "'destinations' expected a map or struct, got \"integer\"\n"
       "'sentry' expected a map or struct, got \"float\""},
      {"sentry a flag", "sentry = true\n", "'sentry' expected a map or struct, got \"boolean\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodedText(c.text), std::string(kHead) + c.problems);
  }
}

TEST(DecodeConfiguration, TakesTheDeliveryAndTheForwardersSettings) {
  const struct {
    const char* name;
    const char* text;
    const char* outcome;
  } kCases[] = {
      {"nothing", "", "delivery= socket= users=0 bytes=0 age=0"},
      {"all of them",
       "[sentry]\ndelivery = 'forwarder'\n[forwarder]\nsocket = '/s'\nallow_user_dsns = true\n"
       "spool_max_bytes = 1024\nspool_max_age = '60'\n",
       "delivery=forwarder socket=/s users=1 bytes=1024 age=60"},
      {"direct", "[sentry]\ndelivery = 'direct'\n",
       "delivery=direct socket= users=0 bytes=0 age=0"},
      {"unknown mode", "[sentry]\ndelivery = 'relay'\n",
       "failed: decoding failed due to the following error(s):\n\n'sentry.delivery' must be "
       "\"auto\", \"direct\" or \"forwarder\", not \"relay\""},
      {"negative bytes", "[forwarder]\nspool_max_bytes = -1\n",
       "failed: decoding failed due to the following error(s):\n\n"
       "'forwarder.spool_max_bytes' cannot be negative"},
      {"words for an age", "[forwarder]\nspool_max_age = 'a week'\n",
       "failed: decoding failed due to the following error(s):\n\n'forwarder.spool_max_age' "
       "cannot parse value as 'uint': \"a week\" is not a whole number"},
      {"a flag for bytes", "[forwarder]\nspool_max_bytes = true\n",
       "failed: decoding failed due to the following error(s):\n\n'forwarder.spool_max_bytes' "
       "expected type 'uint', got unconvertible type 'boolean'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<SettingsTable> tree = readSettingsText(c.text);
    ASSERT_TRUE(tree) << tree.error().message();
    base::Result<Configuration> decoded = decodeConfiguration(*tree);
    std::string outcome;
    if (decoded) {
      outcome = "delivery=" + decoded->sentry.delivery + " socket=" + decoded->forwarder.socket +
                " users=" + std::to_string(decoded->forwarder.allowUserDsns) +
                " bytes=" + std::to_string(decoded->forwarder.spoolMaxBytes) +
                " age=" + std::to_string(decoded->forwarder.spoolMaxAgeSeconds);
    } else {
      outcome = "failed: " + decoded.error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(DecodeConfiguration, FailureHasItsTypeName) {
  base::Result<SettingsTable> tree = readSettingsText("sentry = 1\n");
  ASSERT_TRUE(tree);
  base::Result<Configuration> configuration = decodeConfiguration(*tree);
  ASSERT_FALSE(configuration);
  EXPECT_EQ(configuration.error().type(), kDecodeErrorType);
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

}  // namespace
}  // namespace config
