// FileSystem: the one door through which files come in and go out, beside the
// Host. main builds the real one once and passes it to whoever reads a file
// (the configuration loader, journald's settings, source lines and debug
// information for stack traces) or keeps one up to date (the failed-unit
// reporter's state); tests pass the in-memory one of
// tests/base/fake_file_system.hpp.
//
//   const base::SystemFileSystem files(host);
//   base::Result<std::string> text = files.readFile("/etc/brindle/quillpost.toml", 1 << 20);
//
// Nothing here waits but updateLocked, for its lock: files are opened and read
// without blocking, so a FIFO or a terminal at a path cannot hold a run up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/host.hpp"

namespace base {

// What a path names, its symbolic links followed.
enum class FileKind { kRegular, kDirectory, kOther };

// A regular file opened for reads at any offset, as a reader of a binary
// format needs (LevelDB's RandomAccessFile). Safe for reads from one thread.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;

  // The file's size in bytes when it was opened.
  virtual std::uint64_t size() const = 0;

  // Fills `out` with the bytes from `offset` on. False, with `out` in an
  // unknown state, when not all of them can be read (beyond the end, say).
  [[nodiscard]] virtual bool readAt(std::uint64_t offset, std::span<char> out) const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The absolute current working directory, or nullopt when it cannot be told.
  // Relative paths given to the calls below count from it.
  virtual std::optional<std::string> workingDirectory() const = 0;

  // What `path` names, or nullopt when its status cannot be read (nothing
  // there, a dangling link, a search permission missing).
  virtual std::optional<FileKind> kindOf(const std::string& path) const = 0;

  // The whole content of the file at `path`, whatever its kind, when it is no
  // more than `maxBytes` long. A FIFO without a writer reads as empty. Fails
  // with "open PATH: <reason>", "read PATH: <reason>" (a FIFO whose writer has
  // sent nothing yet: "read PATH: resource temporarily unavailable"; a
  // directory: "read PATH: is a directory"), or "read PATH: file too large"
  // beyond `maxBytes`.
  [[nodiscard]] virtual Result<std::string> readFile(const std::string& path,
                                                     std::size_t maxBytes) const = 0;

  // The names in the directory at `path` ("." and ".." left out), in no
  // particular order. Fails with "open PATH: <reason>".
  [[nodiscard]] virtual Result<std::vector<std::string>> listDirectory(
      const std::string& path) const = 0;

  // The size in bytes of the file system that holds `path` (statvfs: blocks
  // times fragment size). Fails with "statvfs PATH: <reason>".
  [[nodiscard]] virtual Result<std::uint64_t> fileSystemBytes(const std::string& path) const = 0;

  // The regular file at `path` for reads at any offset. Fails with
  // "open PATH: <reason>", or "open PATH: not a regular file".
  [[nodiscard]] virtual Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(
      const std::string& path) const = 0;

  // Replaces the content of the small file at `path` with what `update` makes
  // of it, as one step that no other updateLocked of the file, in this process
  // or another, sees half done: makes the directory that holds it (mode 0700,
  // that one level) and the file itself (mode 0600) when they are missing,
  // never follows a symbolic link at `path`, takes an exclusive flock (and
  // waits for it), reads the first `maxBytes` bytes (the rest is not read, and
  // goes with the write), calls `update` with them and writes what it returns
  // in place of the whole content before the lock goes. Returns what was
  // written. Fails, `update` not having been called unless the failure is a
  // write's, with
  //   "open DIRECTORY: <reason>" when the missing directory cannot be made,
  //   "open PATH: <reason>" (a directory at PATH: "open PATH: is a directory";
  //     a link: "open PATH: too many levels of symbolic links"),
  //   "open PATH: not a regular file" for anything else that is not one,
  //   "lock PATH: <reason>", "read PATH: <reason>", or
  //   "write PATH: <reason>", after which the file may hold any first part of
  //     the new content.
  [[nodiscard]] virtual Result<std::string> updateLocked(
      const std::string& path, std::size_t maxBytes,
      const std::function<std::string(std::string_view current)>& update) const = 0;
};

// "open PATH: not a regular file": the failure of openRandomAccess for
// anything but a regular file.
Failure notRegularFailure(const std::string& path);

// The operating system's files.
class SystemFileSystem final : public FileSystem {
 public:
  // `host` gives PWD; it must outlive this object.
  explicit SystemFileSystem(const Host& host) : host_(host) {}

  // $PWD when it names the working directory (so paths read as the user's
  // shell shows them), else what the system reports.
  std::optional<std::string> workingDirectory() const override;
  std::optional<FileKind> kindOf(const std::string& path) const override;
  [[nodiscard]] Result<std::string> readFile(const std::string& path,
                                             std::size_t maxBytes) const override;
  [[nodiscard]] Result<std::vector<std::string>> listDirectory(
      const std::string& path) const override;
  [[nodiscard]] Result<std::uint64_t> fileSystemBytes(const std::string& path) const override;
  [[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> openRandomAccess(
      const std::string& path) const override;
  [[nodiscard]] Result<std::string> updateLocked(
      const std::string& path, std::size_t maxBytes,
      const std::function<std::string(std::string_view current)>& update) const override;

 private:
  const Host& host_;
};

}  // namespace base
