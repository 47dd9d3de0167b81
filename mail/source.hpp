// Byte sources the mail is read from: standard input in the command, a string
// in tests, fuzz targets and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace mail {

// The type name of LimitedSource's failure.
inline constexpr std::string_view kTooLargeType = "mail::TooLarge";

// A source of bytes, read once from front to end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`. Returns the count, 0 at the end of
  // input, or a failure such as "read /dev/stdin: <system text>".
  [[nodiscard]] virtual base::Result<size_t> read(char* buffer, size_t size) = 0;
  // How many bytes remain, when the source knows (a regular file); a hint only:
  // the source may still end earlier or later.
  virtual std::optional<size_t> sizeHint() const { return std::nullopt; }
};

// Reads from a file descriptor it does not own; failures name `path`
// ("read /dev/stdin: is a directory"). Interrupted reads are retried.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path);
  [[nodiscard]] base::Result<size_t> read(char* buffer, size_t size) override;
  // The bytes between the current offset and the end when `fd` is a regular
  // file; nothing for pipes, terminals and sockets.
  std::optional<size_t> sizeHint() const override;

 private:
  int fd_;
  std::string path_;
};

// Reads from another source until `limit` bytes in all have come, and fails
// past that: the bound on what a run reads, so that endless input (a device,
// a runaway producer) ends in a failure instead of taking all memory.
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(std::unique_ptr<ByteSource> inner, std::uint64_t limit);
  // The inner source's read while the total stays within the limit. Fails
  // with "input larger than LIMIT bytes" (type mail::TooLarge) as soon as a
  // byte beyond the limit arrives, and on every call after that.
  [[nodiscard]] base::Result<size_t> read(char* buffer, size_t size) override;
  // The inner source's hint, never more than one byte past the limit.
  std::optional<size_t> sizeHint() const override;

 private:
  // Bytes the next reads may take: what is left of the limit and one more.
  std::uint64_t allowedNext() const;

  std::unique_ptr<ByteSource> inner_;
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
};

// Reads from text the caller keeps alive, at most `maxRead` bytes per call so
// that tests can split the input at every place a read may end.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text, size_t maxRead = SIZE_MAX)
      : text_(text), maxRead_(maxRead == 0 ? 1 : maxRead) {}
  [[nodiscard]] base::Result<size_t> read(char* buffer, size_t size) override;
  std::optional<size_t> sizeHint() const override { return text_.size() - offset_; }

 private:
  std::string_view text_;
  size_t maxRead_;
  size_t offset_ = 0;
};

}  // namespace mail
