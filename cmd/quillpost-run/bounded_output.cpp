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

std::uint64_t BoundedOutput::droppedBytes() const { return total_ - kept_.size(); }

void BoundedOutput::makeRoom(std::size_t size) {
  if (size <= kept_.capacity()) return;
  // Twice the room each time, as a string grows, but never past the limit and
  // the line: once the limit is reached, exactly that.
  const std::size_t limit = headLimit_ + tailLimit_;
  std::size_t room = std::max(size, 2 * kept_.capacity());
  if (room >= limit) room = limit + kMarkerRoom;
  // reserve() itself may double the capacity: an empty string reserves exactly.
  std::string grown;
  grown.reserve(room);
  grown.append(kept_);
  kept_.swap(grown);
}

void BoundedOutput::append(std::string_view data) {
  if (data.empty()) return;
  total_ += data.size();
  const std::size_t limit = headLimit_ + tailLimit_;
  if (kept_.size() < limit) {
    const std::size_t n = std::min(data.size(), limit - kept_.size());
    makeRoom(kept_.size() + n);
    kept_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.size() >= tailLimit_) {
    kept_.replace(headLimit_, tailLimit_, data.substr(data.size() - tailLimit_));
    oldest_ = 0;
    return;
  }
  // The ring is full: overwrite from its oldest byte on.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), tailLimit_ - oldest_);
    kept_.replace(headLimit_ + oldest_, n, data.substr(0, n));
    data.remove_prefix(n);
    oldest_ = (oldest_ + n) % tailLimit_;
  }
}

std::string BoundedOutput::take() && {
  const std::uint64_t dropped = droppedBytes();
  if (dropped > 0) {
    const auto ring = kept_.begin() + static_cast<std::ptrdiff_t>(headLimit_);
    std::rotate(ring, ring + static_cast<std::ptrdiff_t>(oldest_), kept_.end());
    const std::string line = droppedLine(dropped);
    makeRoom(kept_.size() + line.size());
    kept_.insert(headLimit_, line);
  }
  return std::move(kept_);
}

std::string boundedCopy(std::string_view text, std::size_t limit) {
  BoundedOutput output(limit);
  output.append(text);
  return std::move(output).take();
}

}  // namespace runner
