// The job's output as the runner keeps it: all of it up to a limit; beyond
// that the first quarter of the limit and the last three quarters, with a line
// between them that says how many bytes were dropped. Memory grows with the
// output as it arrives and stays at the limit (and a line) however much the
// job prints: a large limit costs nothing until the job fills it.
//
//   BoundedOutput output(1 << 20);
//   output.append(chunk);  // as the job writes
//   std::string kept = std::move(output).take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

class BoundedOutput {
 public:
  // Keeps at most `limit` bytes of output (at least 16).
  explicit BoundedOutput(std::size_t limit);

  // Adds `data`, the next bytes the job wrote.
  void append(std::string_view data);

  std::uint64_t totalBytes() const { return total_; }
  // Bytes left out of the kept output, between its first and its last part.
  std::uint64_t droppedBytes() const;

  // The kept output: everything when nothing was dropped; otherwise the first
  // part, the line "\n[quillpost-run: N bytes of output dropped]\n" and the
  // last part. Built in place, without a second copy of the output.
  std::string take() &&;

 private:
  const std::size_t headLimit_;
  const std::size_t tailLimit_;
  // Makes kept_'s capacity at least `size`, growing it as a string grows but
  // to no more than the limit and the room for the line.
  void makeRoom(std::size_t size);

  // The first part, then from headLimit_ on the last part: a ring of
  // tailLimit_ bytes once it is full.
  std::string kept_;
  std::size_t oldest_ = 0;   // where the ring's oldest byte is, from headLimit_
  std::uint64_t total_ = 0;  // bytes appended so far
};

// `text` cut to at most `limit` bytes the way BoundedOutput keeps output: the
// first quarter and the last three quarters around the line that says how
// many bytes were dropped; unchanged when it fits.
std::string boundedCopy(std::string_view text, std::size_t limit);

}  // namespace runner
