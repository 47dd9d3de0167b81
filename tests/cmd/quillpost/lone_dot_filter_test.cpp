/*
 * Checks that LoneDotFilter finds a line holding only a dot however the input is cut, and that it
 * hands text back without copying it. The main table runs each input through splits, and filtered
 * feeds the resulting pieces in order to one filter until it reports the end. Other tests call the
 * filter directly, because they look at which bytes come back as carried and which as a view into
 * the chunk, a difference that filtered joins away.
 */
#include "cmd/quillpost/lone_dot_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillpost {
namespace {

struct Outcome {
  std::string text;
  bool ended = false;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << testing::PrintToString(outcome.text) << (outcome.ended ? " (ended)" : "");
}

// Feeds `input` in the given chunks, as a reader would, and collects the text.
Outcome filtered(bool loneDotEnds, const std::vector<std::string_view>& chunks) {
  LoneDotFilter filter(loneDotEnds);
  Outcome outcome;
  for (std::string_view chunk : chunks) {
    FilteredChunk part = filter.filter(chunk);
    // Carried goes first: it holds bytes kept back from an earlier chunk, such as the dot of
    // "a\n." once the next chunk shows that its line goes on.
    outcome.text.append(part.carried).append(part.text);
    if (part.ended) {
      outcome.ended = true;
      break;
    }
  }
  // The filter's own state must agree with the flag of the last chunk. This is EXPECT and not
  // ASSERT because a fatal assertion needs a function returning void.
  EXPECT_EQ(filter.ended(), outcome.ended);
  return outcome;
}

// Every way of cutting `input` in two and three, and into single bytes.
std::vector<std::vector<std::string_view>> splits(std::string_view input) {
  std::vector<std::vector<std::string_view>> out = {{input}};
  for (size_t a = 0; a <= input.size(); ++a) {
    out.push_back({input.substr(0, a), input.substr(a)});
    // Starting b at a lets the middle piece be empty: for three bytes, a = 1 and b = 1 gives
    // pieces of 1, 0 and 2 bytes. The filter has to keep its state across an empty chunk.
    for (size_t b = a; b <= input.size(); ++b) {
      out.push_back({input.substr(0, a), input.substr(a, b - a), input.substr(b)});
    }
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
  // Empty input would add a list with no chunks at all, and the table test calls front() on each
  // list.
  if (!bytes.empty()) out.push_back(bytes);
  return out;
}

TEST(LoneDotFilter, EndsAtALineHoldingOnlyADot) {
  const struct {
    std::string_view input;
    std::string_view text;
    // True only when a newline closed the dot line: "a\n." loses its dot at the end of input, yet
    // ended stays false.
    bool ended;
  } kCases[] = {
      {"", "", false},
      {"Subject: s\n\nbody\n", "Subject: s\n\nbody\n", false},
      {"Subject: s\n\nbody\n.\n", "Subject: s\n\nbody\n", true},
      {"Subject: s\n\nbody\n.\nafter\n", "Subject: s\n\nbody\n", true},
      {"Subject: s\r\n\r\nbody\r\n.\r\nafter\r\n", "Subject: s\r\n\r\nbody\r\n", true},
      {".\n", "", true},
      {".\r\n", "", true},
      {".\nrest", "", true},
      {"a\n.\n.\n", "a\n", true},
      {"a\n\n.\n", "a\n\n", true},
      // At the end of input a last line holding only the dot is dropped too.
      {"a\n.", "a\n", false},
      {"a\n.\r", "a\n", false},
      {".", "", false},
      // Anything else on the line keeps it, dots and all.
      {"a\n..\nb\n", "a\n..\nb\n", false},
      {"a\n. \nb\n", "a\n. \nb\n", false},
      {"a\n.x\n", "a\n.x\n", false},
      {"a\n.\r\r\n", "a\n.\r\r\n", false},
      {"a\n.\rx\n.\n", "a\n.\rx\n", true},
      {"a\n.\r.\n", "a\n.\r.\n", false},
      {"a\n.\r\n.\n", "a\n", true},
      {"a.\nb\n", "a.\nb\n", false},
      {" .\n", " .\n", false},
      // Only LF begins a line: a dot after a lone CR is inside a line.
      {"a\r.\nb", "a\r.\nb", false},
      {"a\r.\r\nb", "a\r.\r\nb", false},
      {"..\n", "..\n", false},
      {"\n.\n", "\n", true},
      {std::string_view("nul\0byte\n.\n", 12), std::string_view("nul\0byte\n", 9), true},
  };
  for (const auto& c : kCases) {
    for (const std::vector<std::string_view>& chunks : splits(c.input)) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.input)) + " in " +
                   std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks.front().size()) + " bytes");
      EXPECT_EQ(filtered(true, chunks), (Outcome{std::string(c.text), c.ended}));
    }
  }
}

TEST(LoneDotFilter, WithoutTheRuleEveryChunkPassesWhole) {
  const std::string_view kInputs[] = {"", "a\n.\nb\n", ".\r\n", "a\n."};
  for (std::string_view input : kInputs) {
    for (const std::vector<std::string_view>& chunks : splits(input)) {
      SCOPED_TRACE(testing::PrintToString(std::string(input)));
      LoneDotFilter filter(false);
      for (std::string_view chunk : chunks) {
        FilteredChunk part = filter.filter(chunk);
        EXPECT_EQ(part.carried, "");
        // Equal text would not reveal a copy, so the address is compared as well.
        EXPECT_EQ(part.text.data(), chunk.data());
        EXPECT_EQ(part.text.size(), chunk.size());
        EXPECT_FALSE(part.ended);
      }
    }
  }
}

TEST(LoneDotFilter, TextIsALeadingPartOfTheChunkNotACopy) {
  LoneDotFilter filter(true);
  std::string first = "line\n.";
  FilteredChunk part = filter.filter(first);
  EXPECT_EQ(part.text.data(), first.data());
  EXPECT_EQ(part.text, "line\n");
  EXPECT_EQ(part.carried, "");

  // The CR leaves the held dot undecided, since ".\r\n" would end the text. The "s" settles it, so
  // the dot returns in carried while the text is the whole second chunk, CR included.
  std::string second = "\rstill text\n";
  part = filter.filter(second);
  EXPECT_EQ(part.carried, ".");
  EXPECT_EQ(part.text.data(), second.data());
  EXPECT_EQ(part.text, second);
  EXPECT_FALSE(part.ended);
}

TEST(LoneDotFilter, NothingAfterTheEnd) {
  LoneDotFilter filter(true);
  FilteredChunk part = filter.filter("a\n.\n");
  EXPECT_TRUE(part.ended);
  part = filter.filter("more text\n");
  EXPECT_EQ(part.carried, "");
  EXPECT_EQ(part.text, "");
  EXPECT_TRUE(part.ended);
}

// A large body with no end line passes in one piece per chunk, untouched.
TEST(LoneDotFilter, LargeChunksPassWhole) {
  std::string body;
  // Each line begins with a dot, so the filter meets 100000 candidates and has to reject them all.
  for (int i = 0; i < 100000; ++i) body += ".line " + std::to_string(i) + "\n";
  LoneDotFilter filter(true);
  FilteredChunk part = filter.filter(body);
  EXPECT_EQ(part.text.size(), body.size());
  EXPECT_FALSE(part.ended);
}

}  // namespace
}  // namespace quillpost
