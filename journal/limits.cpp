#include "journal/limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace journal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kPageBytes = 4096;
// Compact journal files (the default since systemd 252) address 32 bits.
constexpr std::uint64_t kMaxCompactFileBytes = UINT32_MAX;
// A settings file larger than this is not journald's: it is not read.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// journald's binary is some 200 KiB; the library name sits in its first pages.
constexpr std::size_t kMaxJournaldBinaryBytes = 8 << 20;
// From this version on, journald looks for its main settings file in four
// directories and no longer reads /lib (measured: 252 does not, 257 does).
constexpr int kFirstVersionSearchingMainFile = 257;

const char* const kFlushedMarker = "/run/systemd/journal/flushed";
const char* const kJournaldBinaries[] = {"/usr/lib/systemd/systemd-journald",
                                         "/lib/systemd/systemd-journald"};

// `bytes` rounded up to whole pages; within the last page of the range, down.
std::uint64_t pageAligned(std::uint64_t bytes) {
  const std::uint64_t down = bytes / kPageBytes * kPageBytes;
  return down == bytes || down > UINT64_MAX - kPageBytes ? down : down + kPageBytes;
}

// The whole of a regular file of at most `maxBytes`: the text, or nothing when
// the file does not exist (or is no such file), or the errno when it exists
// but cannot be read.
struct FileText {
  std::optional<std::string> text;
  int error = 0;
};
FileText readWholeFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return {std::nullopt, err == ENOENT || err == ENOTDIR ? 0 : err};
  }
  struct stat status;
  FileText result;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) <= maxBytes) {
    result.text.emplace();
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result.error = errno;
      if (n <= 0 || result.text->size() + static_cast<std::size_t>(n) > maxBytes) break;
      result.text->append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (result.error != 0) result.text.reset();
  return result;
}

// The drop-in files in the order journald reads them, or the errno of a
// directory that exists but cannot be listed (with its path).
struct DropIns {
  std::vector<std::string> files;
  std::string unreadable;
};
DropIns dropInFiles(const std::string& root, const std::vector<std::string_view>& directories) {
  std::map<std::string, std::string> byName;
  DropIns result;
  for (std::string_view directory : directories) {
    const std::string path = root + std::string(directory) + "/journald.conf.d";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR && result.unreadable.empty()) {
        result.unreadable = path + ": " + base::systemText(err);
      }
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with('.') || !name.ends_with(".conf")) continue;
      byName.emplace(std::string(name), path + "/" + std::string(name));
    }
    ::closedir(dir);
  }
  for (const auto& [name, path] : byName) result.files.push_back(path);
  return result;
}

// The size of the file system that holds `path` (or, when it does not exist
// yet, the nearest directory above it), or 0 when it cannot be told.
std::uint64_t fileSystemBytes(std::string path) {
  for (;;) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) == 0) {
      return static_cast<std::uint64_t>(status.f_frsize) * status.f_blocks;
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    path.resize(slash);
  }
}

// systemd's major version from the name of the library journald links.
int versionOf(std::string_view binary) {
  constexpr std::string_view kLibrary = "libsystemd-shared-";
  for (std::size_t at = binary.find(kLibrary); at != std::string_view::npos;
       at = binary.find(kLibrary, at + 1)) {
    int version = 0;
    std::size_t i = at + kLibrary.size();
    for (; i < binary.size() && base::isAsciiDigit(binary[i]) && version < 100000; ++i) {
      version = version * 10 + (binary[i] - '0');
    }
    if (i > at + kLibrary.size() && binary.substr(i).starts_with(".so")) return version;
  }
  return 0;
}

}  // namespace

std::uint64_t maxEntryForFile(std::uint64_t fileBytes) {
  // The data hash table has an item of 16 bytes for every 576 bytes of the
  // file, and at least 2047 items; measured, the largest entry that fits is
  // the file less that table and less 5933 bytes (252.39), 5941 (257.13) or
  // 16981 (262.1, with files of 1, 4 and 16 MiB alike) for the header, the field
  // hash table and journald's own fields and entries.
  constexpr std::uint64_t kMarginBytes = 24 * 1024;
  if (fileBytes == 0) return kMaxDescriptorEntryBytes;
  const std::uint64_t hashTable = std::max<std::uint64_t>(fileBytes / 576, 2047) * 16;
  if (fileBytes <= hashTable + kMarginBytes) return 0;
  return std::min(fileBytes - hashTable - kMarginBytes, kMaxDescriptorEntryBytes);
}

std::optional<StorageLimit> limitFor(const JournaldSettings& settings, bool flushed,
                                     std::uint64_t fileSystemBytes) {
  const Storage storage = settings.storage.value_or(Storage::kAuto);
  if (storage == Storage::kNone) return std::nullopt;
  const bool persistent = flushed && storage != Storage::kVolatile;

  StorageLimit limit;
  limit.directory = persistent ? "/var/log/journal" : "/run/log/journal";
  limit.setting = persistent ? "SystemMaxFileSize" : "RuntimeMaxFileSize";
  const std::optional<std::uint64_t>& fileSetting =
      persistent ? settings.systemMaxFileSize : settings.runtimeMaxFileSize;
  std::optional<std::uint64_t> maxUse = persistent ? settings.systemMaxUse : settings.runtimeMaxUse;

  std::uint64_t fileBytes = 0;
  if (fileSetting) {
    fileBytes = pageAligned(*fileSetting);
  } else {
    if (maxUse) {
      maxUse = pageAligned(*maxUse);
      if (*maxUse != 0) maxUse = std::max(*maxUse, 2 * kMinJournalFileBytes);
    } else {
      maxUse = std::clamp(pageAligned(fileSystemBytes / 10), kMiB, 4 * kGiB);
    }
    fileBytes = std::min(pageAligned(*maxUse / 8), 128 * kMiB);
  }
  fileBytes = std::min(fileBytes, kMaxCompactFileBytes);
  if (fileBytes != 0) fileBytes = std::max(fileBytes, kMinJournalFileBytes);
  limit.maxFileBytes = fileBytes;
  limit.maxEntryBytes = maxEntryForFile(fileBytes);
  return limit;
}

std::uint64_t maxDescriptorEntry(const Journald& journald, unsigned uid) {
  if (uid == 0 || !journald.capsUserDescriptors) return kMaxDescriptorEntryBytes;
  return kMaxUnprivilegedDescriptorEntryBytes;
}

Journald journaldOf(std::string_view binary) {
  return Journald{versionOf(binary),
                  binary.find("SYSTEMD_JOURNAL_FD_SIZE_MAX") != std::string_view::npos};
}

Journald installedJournald(const std::string& root) {
  for (const char* path : kJournaldBinaries) {
    const FileText binary = readWholeFile(root + path, kMaxJournaldBinaryBytes);
    if (binary.text) return journaldOf(*binary.text);
  }
  return Journald{};
}

std::optional<StorageLimit> storageLimit(const Journald& journald, const std::string& root) {
  const bool searchesMainFile =
      journald.version == 0 || journald.version >= kFirstVersionSearchingMainFile;
  std::vector<std::string_view> directories = {"/etc/systemd", "/run/systemd",
                                               "/usr/local/lib/systemd", "/usr/lib/systemd"};
  if (!searchesMainFile) directories.push_back("/lib/systemd");

  std::vector<std::string> texts;
  std::string unreadable;
  const auto take = [&](const std::string& path) {
    FileText file = readWholeFile(path, kMaxSettingsFileBytes);
    if (file.error != 0 && unreadable.empty()) {
      unreadable = path.substr(root.size()) + ": " + base::systemText(file.error);
    }
    if (file.text) texts.push_back(std::move(*file.text));
    return file.text.has_value() || file.error != 0;
  };
  for (std::string_view directory : directories) {
    if (take(root + std::string(directory) + "/journald.conf") || !searchesMainFile) break;
  }
  DropIns dropIns = dropInFiles(root, directories);
  if (unreadable.empty() && !dropIns.unreadable.empty()) {
    unreadable = dropIns.unreadable.substr(root.size());
  }
  for (const std::string& path : dropIns.files) take(path);

  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const JournaldSettings settings = parseJournaldConf(views);
  const bool flushed = ::access((root + kFlushedMarker).c_str(), F_OK) == 0;
  const bool persistent = flushed && settings.storage != Storage::kVolatile;
  std::optional<StorageLimit> limit =
      limitFor(settings, flushed,
               fileSystemBytes(root + (persistent ? "/var/log/journal" : "/run/log/journal")));
  if (limit && !unreadable.empty()) {
    limit->unreadable = std::move(unreadable);
    limit->maxFileBytes = kMinJournalFileBytes;
    limit->maxEntryBytes = maxEntryForFile(kMinJournalFileBytes);
  }
  return limit;
}

}  // namespace journal
