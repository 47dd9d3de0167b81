/*
 * Pins how events are built, from ids and exception lists up to filled and enriched events, mostly
 * by comparing whole JSON values. The exception tests chain failures with base::Failure::wrap and
 * read back a list that runs from the innermost cause to the outermost failure. The event tests
 * pass a small event through fillEvent or enrichEvent, and one of them also puts the result
 * through eventPayloadProblems. The helpers borrowed from that checker have a test of their own
 * for the date form. kTrace and settings() are the shared inputs.
 */
#include "reporting/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_payload_check.hpp"
#include "reporting/event_ids.hpp"
#include "transport/identity.hpp"

namespace {

TEST(TagsFromEnvironment, TakesTheRestOfTheNameAndTheValueUpToEquals) {
  // The prefix is matched with its case and its last underscore, and a name with nothing after it
  // gives no tag. An empty value is kept, "a=b" is cut to "a", and bytes that are not UTF-8 come
  // through unchanged.
  const base::Environment variables = {
      {"SENTRY_TAGS_site", "ops"},
      {"SENTRY_TAGS_Mixed_Case", "a=b"},
      {"SENTRY_TAGS_empty", ""},
      {"SENTRY_TAGS_", "no key"},
      {"SENTRY_TAGSX", "no prefix"},
      {"sentry_tags_low", "no prefix"},
      {"HOME", "/root"},
      {"SENTRY_TAGS_odd name\xFF", "v\xFE!"},
  };
  const std::map<std::string, std::string> expected = {
      {"site", "ops"}, {"Mixed_Case", "a"}, {"empty", ""}, {"odd name\xFF", "v\xFE!"}};
  EXPECT_EQ(reporting::tagsFromEnvironment(variables), expected);
}

TEST(IsRfc3339, TellsTheFormApart) {
  // Each refused text breaks one rule: ten fraction digits, no offset, a space for the T, month
  // 13, a point without digits, an offset without its colon, and a character after the Z.
  const struct {
    const char* text;
    bool valid;
  } kCases[] = {
      {"2026-03-01T14:05:09Z", true},      {"2026-03-01T14:05:09.123456789+01:00", true},
      {"2026-03-01T14:05:09-03:30", true}, {"2026-03-01T14:05:09.1234567890Z", false},
      {"2026-03-01T14:05:09", false},      {"2026-03-01 14:05:09Z", false},
      {"2026-13-01T14:05:09Z", false},     {"2026-03-01T14:05:09.Z", false},
      {"2026-03-01T14:05:09+0100", false}, {"2026-03-01T14:05:09Zx", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reporting_test::isRfc3339(c.text), c.valid);
  }
}

TEST(EventIds, AreVersionFourUuidsInLowerCaseHex) {
  const std::string a = reporting::newEventId();
  const std::string b = reporting::newEventId();
  EXPECT_TRUE(reporting_test::isLowerHex(a, 32)) << a;
  // The id is a UUID without hyphens, so the version digit is at index 12. The variant is at index
  // 16, where the top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a[12], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(reporting_test::isLowerHex(reporting::newTraceId(), 32));
  EXPECT_TRUE(reporting_test::isLowerHex(reporting::newSpanId(), 16));
  // The length must be given: the text starts with a zero byte, and a std::string made from the
  // bare literal would be empty. The byte 0x0f must keep its leading zero.
  EXPECT_EQ(reporting::hexOf(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

// The brace depth matters: the extra pair makes frames an array holding one object. With one pair
// fewer it would be the object itself.
const nlohmann::json kTrace = {{"frames", {{{"function", "main"}, {"instruction_addr", "0x1"}}}}};

TEST(ExceptionList, ReportsAWrappedReadFailureInnermostFirst) {
  base::Failure eof("EOF", "mail::ReadError");
  base::Failure failure = base::Failure::wrap("readMessage: ", eof);
  // The ids count from the outermost failure, so the last entry has 0 and the cause names it as
  // parent. Only that last entry carries the stack trace. No type was passed to wrap, hence
  // diag::WrappedFailure.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"type": "mail::ReadError", "value": "EOF",
     "mechanism": {"type": "chained", "exception_id": 1, "parent_id": 0, "source": "unwrap"}},
    {"type": "diag::WrappedFailure", "value": "readMessage: EOF",
     "mechanism": {"type": "generic", "exception_id": 0},
     "stacktrace": {"frames": [{"function": "main", "instruction_addr": "0x1"}]}}
  ])");
  EXPECT_EQ(reporting::exceptionList(failure, kTrace), expected);
}

TEST(ExceptionList, NumbersEachCauseFromTheFailure) {
  base::Failure failure =
      base::Failure::wrap("a: ", base::Failure::wrap("b: ", base::Failure("c", "C"), "B"), "A");
  const nlohmann::json list = reporting::exceptionList(failure, nullptr);
  // Stops the test on a wrong size, because the loop below indexes the three kCases by
  // list.size(). Entry i has exception_id 2 - i.
  ASSERT_EQ(list.size(), 3u);
  const struct {
    const char* value;
    const char* mechanism;
  } kCases[] = {
      {"c", R"({"type": "chained", "exception_id": 2, "parent_id": 1, "source": "unwrap"})"},
      {"b: c", R"({"type": "chained", "exception_id": 1, "parent_id": 0, "source": "unwrap"})"},
      {"a: b: c", R"({"type": "generic", "exception_id": 0})"},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]["value"], kCases[i].value);
    EXPECT_EQ(list[i]["mechanism"], nlohmann::json::parse(kCases[i].mechanism));
    EXPECT_FALSE(list[i].contains("stacktrace"));
  }
}

TEST(ExceptionList, OneEntryHasNoMechanism) {
  const nlohmann::json list =
      reporting::exceptionList(base::Failure("EOF", "mail::ReadError"), kTrace);
  const nlohmann::json expected = {
      {{"type", "mail::ReadError"}, {"value", "EOF"}, {"stacktrace", kTrace}}};
  EXPECT_EQ(list, expected);
}

TEST(ExceptionList, LeavesOutARepeatedCause) {
  // Wrapping with an empty prefix and the same type repeats the cause's value.
  base::Failure inner("disk full", "journal::WriteError");
  base::Failure failure = base::Failure::wrap(
      "send: ", base::Failure::wrap("", inner, "journal::WriteError"), "diag::WrappedFailure");
  const nlohmann::json list = reporting::exceptionList(failure, nullptr);
  // Three failures are chained but two entries remain. The ids are numbered without the dropped
  // one, so the cause has 1, not 2.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["value"], "disk full");
  EXPECT_EQ(list[0]["mechanism"]["exception_id"], 1);
  EXPECT_EQ(list[1]["value"], "send: disk full");
}

TEST(ExceptionList, StopsAHundredLevelsBelowTheFailure) {
  base::Failure failure("level 150", "T");
  for (int level = 149; level >= 0; --level) {
    // Every value stays "level 150", so the types must differ or the entries would count as
    // repeats. The last wrap is T0, the outermost of 151 failures; the list keeps T0 to T100 and
    // drops the deeper 50.
    failure = base::Failure::wrap("", failure, "T" + std::to_string(level));
  }
  const nlohmann::json list = reporting::exceptionList(failure, nullptr);
  ASSERT_EQ(list.size(), 101u);
  EXPECT_EQ(list.front()["type"], "T100");
  EXPECT_EQ(list.front()["mechanism"]["exception_id"], 100);
  EXPECT_EQ(list.back()["type"], "T0");
}

TEST(UsageErrorEvent, NamesTheEmptyCapture) {
  const nlohmann::json expected = {{"level", "info"},
                                   {"exception",
                                    {{"values",
                                      {{{"type", "reporting::UsageError"},
                                        {"value", "CaptureMessage called with empty message"},
                                        {"stacktrace", kTrace}}}}}}};
  EXPECT_EQ(reporting::usageErrorEvent(kTrace), expected);
}

// Returns a new value on each call, so a test can change its copy, as the one without tags does.
// fillEvent's result shows neither tags nor logicalProcessors; those two appear through
// enrichEvent.
reporting::EventSettings settings() {
  return {.release = "v1.2.3",
          .environment = "production",
          .serverName = "mailhost",
          .tags = {{"site", "ops"}},
          .logicalProcessors = 4};
}

TEST(FillEvent, GivesWhatTheEventLacks) {
  nlohmann::json event = reporting::textFailureEvent("boom");
  reporting::fillEvent(event, settings(), "0123456789abcdef0123456789abcdef",
                       "2026-03-01T14:05:09Z");
  const nlohmann::json expected = {
      {"level", "fatal"},
      {"message", "boom"},
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"timestamp", "2026-03-01T14:05:09Z"},
      {"platform", "native"},
      {"server_name", "mailhost"},
      {"release", "v1.2.3"},
      {"environment", "production"},
      {"sdk", reporting::sdkInfo()},
      {"user", nlohmann::json::object()},
  };
  // Whole equality also fails on a surplus member. Since sdk is compared with sdkInfo() itself,
  // the two lines below tie its name and version to the transport's constants.
  EXPECT_EQ(event, expected);
  EXPECT_EQ(event["sdk"]["name"], transport::kClientName);
  EXPECT_EQ(event["sdk"]["version"], transport::kClientVersion);
  EXPECT_TRUE(reporting_test::eventPayloadProblems(event).empty());
}

TEST(FillEvent, LeavesOutUnsetSettings) {
  reporting::EventSettings bare;
  nlohmann::json event = reporting::messageEvent("hello");
  reporting::fillEvent(event, bare, "0123456789abcdef0123456789abcdef", "2026-03-01T14:05:09Z");
  // Unset settings must leave no key at all: written as empty strings, they would be refused by
  // eventPayloadProblems.
  for (const char* key : {"environment", "server_name", "release"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(event.contains(key));
  }
}

TEST(EnrichEvent, AddsContextsModulesAndTagsOnlyWhereMissing) {
  // The event's site differs from the "ops" in settings(), so an overwrite would show. Its
  // contexts hold only os, which must survive while device and runtime are added beside it.
  nlohmann::json event = {{"tags", {{"site", "mine"}}},
                          {"contexts", {{"os", {{"name", "other"}}}}}};
  reporting::enrichEvent(event, settings(), {{"quillpost", "v1.2.3"}}, {{"name", "libstdc++"}});
  EXPECT_EQ(event["tags"]["site"], "mine");
  EXPECT_EQ(event["contexts"]["os"]["name"], "other");
  EXPECT_EQ(event["contexts"]["device"]["processor_count"], 4);
  EXPECT_EQ(event["contexts"]["runtime"]["name"], "libstdc++");
  EXPECT_EQ(event["modules"]["quillpost"], "v1.2.3");

  nlohmann::json untagged = nlohmann::json::object();
  reporting::EventSettings noTags = settings();
  noTags.tags.clear();
  reporting::enrichEvent(untagged, noTags, nlohmann::json::object(), nlohmann::json::object());
  // With no tags to add, the member stays absent instead of becoming an empty object.
  EXPECT_FALSE(untagged.contains("tags"));
}

}  // namespace
