// Reading and trimming the body.
//
// A body may be hundreds of megabytes, so it is held exactly once:
//   - from a regular file, the size is known: the buffer is reserved once and
//     the file read straight into it;
//   - from a pipe, the size is not known, and growing one buffer would copy it
//     again and again, with old and new copies alive together. The body is read
//     into blocks of pages taken from the kernel and copied into one buffer of
//     the exact size at the end, each block returned as soon as it is copied.
// Trimming moves nothing unless there is white space at the front.
//
// Large buffers are backed by huge pages where the kernel allows it: filling
// fresh memory costs one page fault per page, and on virtual machines a fault
// takes microseconds, so with 4 KiB pages the faults, not the copying, would
// set the speed (measured here: 1.7 s against 0.07 s for 256 MiB).
#include "mail/body.hpp"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/unicode.hpp"

namespace mail {
namespace {

constexpr size_t kFirstBlockSize = 256 * 1024;
constexpr size_t kLargestBlockSize = 8 * 1024 * 1024;
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// Asks for huge pages over the whole huge pages inside [data, data + size).
// Advice only: where the kernel does not follow it, nothing changes.
void adviseHugePages(char* data, size_t size) {
  if (size < 2 * kHugePageSize) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePageSize - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Pages mapped straight from the kernel: unmapping them gives the memory back
// at once, where malloc may keep freed blocks for later.
class PageBlock {
 public:
  // A block of `size` bytes; one of huge pages starts on a huge page boundary.
  static base::Result<PageBlock> map(size_t size) {
    const bool huge = size % kHugePageSize == 0;
    const size_t mapped = huge ? size + kHugePageSize : size;
    void* data =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return std::unexpected(base::callFailure("mmap", errno));
    char* start = static_cast<char*>(data);
    if (huge) {
      const uintptr_t address = reinterpret_cast<uintptr_t>(start);
      const size_t head = ((address + kHugePageSize - 1) & ~(kHugePageSize - 1)) - address;
      if (head > 0) ::munmap(start, head);
      if (kHugePageSize - head > 0) ::munmap(start + head + size, kHugePageSize - head);
      start += head;
      ::madvise(start, size, MADV_HUGEPAGE);
    }
    return PageBlock(start, size);
  }
  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_), used_(other.used_) {}
  PageBlock& operator=(PageBlock&&) = delete;
  ~PageBlock() { release(); }

  void release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    used_ = 0;
  }

  char* free() { return data_ + used_; }
  size_t freeSize() const { return size_ - used_; }
  void commit(size_t n) { used_ += n; }
  std::string_view contents() const { return {data_, used_}; }

 private:
  PageBlock(char* data, size_t size) : data_(data), size_(size) {}
  char* data_;
  size_t size_;
  size_t used_ = 0;
};

// Reads into the free capacity of `body` until it is full or the input ends.
// Returns whether the input ended.
base::Result<bool> fillCapacity(ByteSource& source, std::string& body) {
  std::optional<base::Failure> failure;
  bool ended = false;
  const size_t start = body.size();
  body.resize_and_overwrite(body.capacity(), [&](char* data, size_t size) {
    size_t used = start;
    while (used < size) {
      base::Result<size_t> n = source.read(data + used, size - used);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      used += *n;
    }
    return used;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return ended;
}

// Reads `source` to its end into blocks that grow up to kLargestBlockSize.
base::Result<std::vector<PageBlock>> readBlocks(ByteSource& source) {
  std::vector<PageBlock> blocks;
  size_t nextSize = kFirstBlockSize;
  for (;;) {
    if (blocks.empty() || blocks.back().freeSize() == 0) {
      base::Result<PageBlock> block = PageBlock::map(nextSize);
      if (!block) return std::unexpected(block.error());
      blocks.push_back(std::move(*block));
      nextSize = std::min(nextSize * 2, kLargestBlockSize);
    }
    PageBlock& block = blocks.back();
    base::Result<size_t> n = source.read(block.free(), block.freeSize());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return blocks;
    block.commit(*n);
  }
}

}  // namespace

void trimUnicodeSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    const base::DecodedChar c = base::decodeLast(std::string_view(text.data(), end));
    if (!base::isWhiteSpace(c.code)) break;
    end -= c.size;
  }
  size_t begin = 0;
  while (begin < end) {
    const base::DecodedChar c =
        base::decodeFirst(std::string_view(text.data() + begin, end - begin));
    if (!base::isWhiteSpace(c.code)) break;
    begin += c.size;
  }
  text.resize(end);
  if (begin > 0) text.erase(0, begin);
}

base::Result<void> readToEnd(ByteSource& source, std::string& body) {
  if (std::optional<size_t> hint = source.sizeHint(); hint && *hint > 0) {
    body.reserve(body.size() + *hint);
    adviseHugePages(body.data(), body.capacity());
    base::Result<bool> ended = fillCapacity(source, body);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
  }

  base::Result<std::vector<PageBlock>> blocks = readBlocks(source);
  if (!blocks) return std::unexpected(blocks.error());
  size_t total = body.size();
  for (const PageBlock& block : *blocks) total += block.contents().size();
  if (total == body.size()) return {};

  std::string whole;
  whole.reserve(total);
  adviseHugePages(whole.data(), whole.capacity());
  whole.append(body);
  body = std::string();
  // Each block is unmapped as soon as it is copied, so the body never lives
  // twice over.
  for (PageBlock& block : *blocks) {
    whole.append(block.contents());
    block.release();
  }
  body = std::move(whole);
  return {};
}

}  // namespace mail
