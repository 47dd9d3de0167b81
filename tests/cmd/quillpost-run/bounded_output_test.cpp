/*
 * Feeds a capped buffer with known text and checks that it keeps the head and the tail, puts a
 * line with the count of dropped bytes between them, and bounds the memory it holds. Each test
 * appends its chunks and ends by moving the buffer into take(), so the counters are read before
 * that. The one-call boundedCopy is held to the same cut.
 */
#include "cmd/quillpost-run/bounded_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

// The numbers 0, 1, 2... as one text of `size` digits.
std::string digits(std::size_t size) {
  std::string out;
  // The digits repeat every ten bytes, so a cut that is off by one shows up as a wrong digit.
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>('0' + i % 10);
  return out;
}

TEST(BoundedOutput, KeepsTheFirstQuarterAndTheLastThreeQuarters) {
  const std::string all = digits(1000);
  const struct {
    const char* name;
    std::size_t limit;
    std::size_t total;
    std::vector<std::size_t> chunks;  // sizes the output arrives in
  } kCases[] = {
      {"everything within the limit", 100, 100, {100}},
      {"one byte too many", 100, 101, {101}},
      {"in small chunks", 100, 1000, std::vector<std::size_t>(100, 10)},
      {"in chunks that wrap the ring", 100, 1000, {7, 13, 500, 1, 79, 400}},
      {"one chunk larger than the tail", 100, 1000, {30, 970}},
      {"empty", 100, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundedOutput output(c.limit);
    std::size_t at = 0;
    for (std::size_t size : c.chunks) {
      output.append(std::string_view(all).substr(at, size));
      at += size;
    }
    ASSERT_EQ(at, c.total);
    EXPECT_EQ(output.totalBytes(), c.total);
    // The comparison keeps the unsigned subtraction from wrapping: 0 - 100 in the empty case would
    // be a huge count.
    const std::size_t dropped = c.total > c.limit ? c.total - c.limit : 0;
    EXPECT_EQ(output.droppedBytes(), dropped);
    // 25 and 75 split a limit of 100. With 101 bytes the text is bytes 0 to 24, the line, then
    // bytes 26 to 100, so byte 25 alone is gone.
    const std::string expected =
        dropped == 0 ? all.substr(0, c.total)
                     : all.substr(0, 25) + "\n[quillpost-run: " + std::to_string(dropped) +
                           " bytes of output dropped]\n" + all.substr(c.total - 75, 75);
    EXPECT_EQ(std::move(output).take(), expected);
  }
}

TEST(BoundedOutput, KeepsTheWholeOutputInOneBuffer) {
  BoundedOutput output(1 << 20);
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 100; ++i) output.append(chunk);
  const std::string kept = std::move(output).take();
  // 6.25 MiB arrive against a limit of 1 MiB. The 64 spare bytes are for the line, which takes 50
  // here.
  EXPECT_LE(kept.capacity(), (1u << 20) + 64);
}

// With --max-output 24G the first byte reserved all 24 GiB, and the runner
// aborted mid-job on bad_alloc. The kept output now grows as it arrives.
TEST(BoundedOutput, ALimitOf24GAbortedOnTheFirstByte) {
  BoundedOutput output(std::size_t{24} << 30);
  output.append("x");
  output.append(std::string(100000, 'y'));
  const std::string kept = std::move(output).take();
  EXPECT_EQ(kept.size(), 100001u);
  EXPECT_LT(kept.capacity(), 256u << 10);
}

// Growing never goes past the limit and the line, whatever sizes arrive.
TEST(BoundedOutput, GrowsUpToTheLimitAndTheLine) {
  const struct {
    std::size_t limit;
    // The small cases step just over the limit: 15, 1 and 1 bytes first fill a limit of 16
    // exactly, then pass it by one.
    std::vector<std::size_t> chunks;
  } kCases[] = {
      {1 << 20, std::vector<std::size_t>(300, 4096)},
      {1 << 20, {1, 700000, 1, 700000}},
      {(1 << 20) + 3, {600000, 600000, 600000}},
      {100, {1, 1, 1, 98, 1}},
      {16, {15, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    BoundedOutput output(c.limit);
    for (std::size_t size : c.chunks) output.append(std::string(size, 'x'));
    const std::string kept = std::move(output).take();
    EXPECT_LE(kept.capacity(), c.limit + 64);
  }
}

TEST(BoundedCopy, CutsLikeTheOutput) {
  EXPECT_EQ(boundedCopy("short", 100), "short");
  // Of 120 digits the last 75 start at 45, which leaves 20 dropped after the first 25.
  EXPECT_EQ(
      boundedCopy(digits(120), 100),
      digits(25) + "\n[quillpost-run: 20 bytes of output dropped]\n" + digits(120).substr(45));
}

}  // namespace
}  // namespace runner
