#include "base/host.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "absl/time/civil_time.h"

namespace base {
namespace {

TEST(LocalZoneOf, FollowsTz) {
  absl::Time when = absl::FromCivil(absl::CivilSecond(2026, 7, 1, 12, 0, 0), absl::UTCTimeZone());
  const struct {
    const char* tz;  // nullptr: unset
    std::string hour;
  } kCases[] = {
      {"America/New_York", "08"},
      {":Asia/Tokyo", "21"},
      {"", "12"},
      {"No/Such_Zone", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(absl::FormatTime("%H", when, localZoneOf({{"TZ", c.tz}})), c.hour);
  }
}

TEST(ProcessHost, CopiesTheEnvironment) {
  setenv("QUILLPOST_TEST_VARIABLE", "a=b", 1);
  setenv("QUILLPOST_TEST_EMPTY", "", 1);
  const Host host = processHost();
  EXPECT_EQ(host.variable("QUILLPOST_TEST_VARIABLE"), "a=b");
  EXPECT_EQ(host.variable("QUILLPOST_TEST_EMPTY"), "");
  EXPECT_EQ(host.nonEmptyVariable("QUILLPOST_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(host.variable("QUILLPOST_TEST_UNSET"), std::nullopt);
  EXPECT_GE(host.processorCount, 1u);
  unsetenv("QUILLPOST_TEST_VARIABLE");
  unsetenv("QUILLPOST_TEST_EMPTY");
}

}  // namespace
}  // namespace base
