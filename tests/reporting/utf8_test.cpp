#include "reporting/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(SanitizeUtf8, ReachesEveryStringAndKeyOfAJsonValue) {
  nlohmann::json value = {
      {"message", "body \xFF"},
      {"list", {"ok", "\xC0"}},
      {"nested", {{"key\xFE", "v\x80"}, {"n", 7}}},
  };
  reporting::sanitizeUtf8(value);
  EXPECT_EQ(value["message"], "body " + kReplacement);
  EXPECT_EQ(value["list"][1], kReplacement);
  EXPECT_EQ(value["nested"]["key" + kReplacement], "v" + kReplacement);
  EXPECT_EQ(value["nested"]["n"], 7);
  EXPECT_NO_THROW((void)value.dump());
}

}  // namespace
