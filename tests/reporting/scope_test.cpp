#include "reporting/scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

nlohmann::json crumb(int n) { return {{"message", std::to_string(n)}, {"timestamp", "t"}}; }

TEST(Scope, KeepsTheHundredNewestBreadcrumbsOldestFirst) {
  reporting::Scope scope("0123456789abcdef0123456789abcdef", "0123456789abcdef");
  for (int n = 1; n <= 101; ++n) scope.addBreadcrumb(crumb(n));
  nlohmann::json event = nlohmann::json::object();
  scope.applyTo(event);
  const nlohmann::json& values = event["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values.front()["message"], "2");
  EXPECT_EQ(values.back()["message"], "101");
}

TEST(Scope, WithoutBreadcrumbsGivesOnlyTheTraceIdentity) {
  reporting::Scope scope("0123456789abcdef0123456789abcdef", "fedcba9876543210");
  nlohmann::json event = {{"contexts", {{"os", {{"name", "linux"}}}}}};
  scope.applyTo(event);
  EXPECT_FALSE(event.contains("breadcrumbs"));
  EXPECT_EQ(event["contexts"]["trace"]["trace_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(event["contexts"]["trace"]["span_id"], "fedcba9876543210");
  EXPECT_EQ(event["contexts"]["os"]["name"], "linux");
}

TEST(Scope, FreshTraceIdentitiesDiffer) {
  reporting::Scope a = reporting::Scope::withFreshTraceIdentity();
  reporting::Scope b = reporting::Scope::withFreshTraceIdentity();
  EXPECT_EQ(a.traceId().size(), 32u);
  EXPECT_EQ(a.spanId().size(), 16u);
  EXPECT_NE(a.traceId(), b.traceId());
  EXPECT_NE(a.spanId(), b.spanId());
}

// Under ThreadSanitizer this shows that readers and the writer share the lock.
TEST(Scope, RecordingWhileApplyingIsSafe) {
  reporting::Scope scope = reporting::Scope::withFreshTraceIdentity();
  std::thread writer([&] {
    for (int n = 0; n < 500; ++n) scope.addBreadcrumb(crumb(n));
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        nlohmann::json event = nlohmann::json::object();
        scope.applyTo(event);
        if (event.contains("breadcrumbs")) {
          EXPECT_LE(event["breadcrumbs"]["values"].size(), 100u);
        }
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  nlohmann::json event = nlohmann::json::object();
  scope.applyTo(event);
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "499");
}

}  // namespace
