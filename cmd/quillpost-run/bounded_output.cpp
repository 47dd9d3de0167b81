#include "cmd/quillpost-run/bounded_output.hpp"

#include <algorithm>

namespace runner {
namespace {

constexpr std::size_t kMinimumLimit = 16;
// Room for the line between the two parts.
constexpr std::size_t kMarkerRoom = 64;

std::string droppedLine(std::uint64_t dropped) {
  return "\n[quillpost-run: " + std::to_string(dropped) + " bytes of output dropped]\n";
}

}  // namespace

BoundedOutput::BoundedOutput(std::size_t limit)
    : headLimit_(std::max(limit, kMinimumLimit) / 4),
      tailLimit_(std::max(limit, kMinimumLimit) - headLimit_) {}

std::uint64_t BoundedOutput::droppedBytes() const { return total_ - head_.size() - tail_.size(); }

void BoundedOutput::append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < headLimit_) {
    if (head_.capacity() < headLimit_) head_.reserve(headLimit_);
    const std::size_t n = std::min(data.size(), headLimit_ - head_.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty()) return;
  // The whole kept output ends up in tail_'s buffer (take), so it is reserved
  // at that size once.
  if (tail_.capacity() < tailLimit_ + headLimit_ + kMarkerRoom) {
    tail_.reserve(tailLimit_ + headLimit_ + kMarkerRoom);
  }
  if (data.size() >= tailLimit_) {
    tail_.assign(data.substr(data.size() - tailLimit_));
    oldest_ = 0;
    return;
  }
  if (tail_.size() < tailLimit_) {
    const std::size_t n = std::min(data.size(), tailLimit_ - tail_.size());
    tail_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  // The ring is full: overwrite from the oldest byte on.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), tailLimit_ - oldest_);
    tail_.replace(oldest_, n, data.substr(0, n));
    data.remove_prefix(n);
    oldest_ = (oldest_ + n) % tailLimit_;
  }
}

std::string BoundedOutput::take() && {
  const std::uint64_t dropped = droppedBytes();
  std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(oldest_), tail_.end());
  if (dropped > 0) tail_.insert(0, droppedLine(dropped));
  tail_.insert(0, head_);
  head_ = std::string();
  return std::move(tail_);
}

std::string boundedCopy(std::string_view text, std::size_t limit) {
  BoundedOutput output(limit);
  output.append(text);
  return std::move(output).take();
}

}  // namespace runner
