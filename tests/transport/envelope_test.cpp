#include "transport/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace transport {
namespace {

using nlohmann::json;

absl::Time at(long long micros) { return absl::FromUnixMicros(micros); }

Dsn dsnOf(const std::string& text) {
  auto dsn = parseDsn(text);
  EXPECT_TRUE(dsn.has_value());
  return *dsn;
}

TEST(BuildEnvelope, WritesHeaderItemHeaderAndPayload) {
  const json kFullEvent = {
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"release", "v1.2.3"},
      {"environment", "prod"},
      {"sdk", {{"name", "sentry.native.quillpost"}, {"version", "1.0.0"}}},
      {"contexts",
       {{"trace", {{"trace_id", "aaaabbbbccccddddaaaabbbbccccdddd"}, {"span_id", "1234"}}}}},
      {"message", "h\xc3\xa9llo"},
  };
  const std::string kFullPayload =
      "{\"contexts\":{\"trace\":{\"span_id\":\"1234\",\"trace_id\":"
      "\"aaaabbbbccccddddaaaabbbbccccdddd\"}},"
      "\"environment\":\"prod\",\"event_id\":\"0123456789abcdef0123456789abcdef\",\"message\":"
      "\"h\xc3\xa9llo\","
      "\"release\":\"v1.2.3\",\"sdk\":{\"name\":\"sentry.native.quillpost\",\"version\":\"1.0.0\"}"
      "}";
  const json kBareEvent = {{"event_id", "ff"}, {"message", "x"}};
  const struct {
    const char* name;
    json event;
    std::string dsn;
    std::string envelope;
  } kCases[] = {
      {"every envelope value present", kFullEvent, "https://pub:sec@h/sentry/1",
       "{\"dsn\":\"https://pub:sec@h/sentry/1\",\"event_id\":\"0123456789abcdef0123456789abcdef\","
       "\"sdk\":{\"name\":\"sentry.native.quillpost\",\"version\":\"1.0.0\"},"
       "\"sent_at\":\"2026-03-01T14:05:09.000042Z\",\"trace\":{\"environment\":\"prod\",\"public_"
       "key\":\"pub\","
       "\"release\":\"v1.2.3\",\"trace_id\":\"aaaabbbbccccddddaaaabbbbccccdddd\"}}\n"
       "{\"length\":" +
           std::to_string(kFullPayload.size()) + ",\"type\":\"event\"}\n" + kFullPayload + "\n"},
      {"no environment, release, sdk or trace in the event", kBareEvent, "http://k@127.0.0.1:9/2",
       "{\"dsn\":\"http://k@127.0.0.1:9/2\",\"event_id\":\"ff\","
       "\"sdk\":{\"name\":\"sentry.native.quillpost\",\"version\":\"1.0.0\"},"
       "\"sent_at\":\"2026-03-01T14:05:09.000042Z\",\"trace\":{\"public_key\":\"k\"}}\n"
       "{\"length\":31,\"type\":\"event\"}\n{\"event_id\":\"ff\",\"message\":\"x\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto envelope = buildEnvelope(c.event, dsnOf(c.dsn), at(1772373909000042));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(*envelope, c.envelope);
  }
}

TEST(BuildEnvelope, LengthCountsBytesNotCharacters) {
  const json event = {{"message", "\xe2\x82\xac\xe2\x82\xac"}};
  const auto envelope = buildEnvelope(event, dsnOf("https://k@h/1"), at(0));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_NE(envelope->find(
                "{\"length\":20,\"type\":\"event\"}\n{\"message\":\"\xe2\x82\xac\xe2\x82\xac\"}\n"),
            std::string::npos);
}

TEST(BuildEnvelope, FailsForAnEventThatIsNotAnObject) {
  const auto envelope = buildEnvelope(json::array(), dsnOf("https://k@h/1"), at(0));
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().message(), "envelope: the event is not a JSON object");
}

TEST(SerializeEnvelope, WritesEachItemAfterItsHeader) {
  const Dsn dsn = dsnOf("http://k@127.0.0.1:9/2");
  auto envelope = itemEnvelope(
      {{"check_in_id", "c1"}, {"contexts", {{"trace", {{"trace_id", "t1"}}}}}, {"status", "ok"}},
      kCheckInItem, kMonitorCategory, &dsn);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->items[0].category, "monitor");
  envelope->items.push_back({.type = "event", .category = "error", .payload = {{"event_id", "e"}}});
  const auto bytes = serializeEnvelope(*envelope, at(1772373909000042));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\"dsn\":\"http://k@127.0.0.1:9/2\","
            "\"sdk\":{\"name\":\"sentry.native.quillpost\",\"version\":\"1.0.0\"},"
            "\"sent_at\":\"2026-03-01T14:05:09.000042Z\","
            "\"trace\":{\"public_key\":\"k\",\"trace_id\":\"t1\"}}\n"
            "{\"length\":73,\"type\":\"check_in\"}\n"
            "{\"check_in_id\":\"c1\",\"contexts\":{\"trace\":{\"trace_id\":\"t1\"}},"
            "\"status\":\"ok\"}\n"
            "{\"length\":16,\"type\":\"event\"}\n{\"event_id\":\"e\"}\n");
}

TEST(ItemEnvelope, WithoutDsnNamesNoDsnAndNoKey) {
  const auto envelope = itemEnvelope({{"event_id", "e"}}, kEventItem, kErrorCategory, nullptr);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->header.dump(),
            "{\"event_id\":\"e\",\"sdk\":{\"name\":\"sentry.native.quillpost\",\"version\":"
            "\"1.0.0\"},\"trace\":{}}");
}

}  // namespace
}  // namespace transport
