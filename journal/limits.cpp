#include "journal/limits.hpp"

#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/file_system.hpp"
#include "base/text.hpp"

namespace journal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kPageBytes = 4096;
// Compact journal files (the default since systemd 252) address 32 bits.
constexpr std::uint64_t kMaxCompactFileBytes = UINT32_MAX;
// Settings files are read in pieces of this size: journald reads a file of
// any size, and stops at a line of 1 MiB.
constexpr std::size_t kSettingsPieceBytes = 64 * 1024;
// journald's binary is some 200 KiB; a larger file than this is not journald.
constexpr std::uint64_t kMaxJournaldBinaryBytes = 8 << 20;
// journald's binary is scanned in pieces of this size, each overlapping the
// one before by kBinaryOverlapBytes, so that no text sought is cut in two.
constexpr std::size_t kBinaryPieceBytes = 64 * 1024;
constexpr std::size_t kBinaryOverlapBytes = 64;
// From this version on, journald looks for its main settings file in four
// directories and no longer reads /lib (measured: 252 and 254 do not, 257
// does).
constexpr int kFirstVersionSearchingMainFile = 257;
// From this version on, Storage= is persistent where unset; auto before.
constexpr int kFirstVersionPersistentByDefault = 259;

const char* const kFlushedMarker = "/run/systemd/journal/flushed";
const char* const kSystemDirectory = "/var/log/journal";
const char* const kRuntimeDirectory = "/run/log/journal";
const char* const kJournaldBinaries[] = {"/usr/lib/systemd/systemd-journald",
                                         "/lib/systemd/systemd-journald"};

// `bytes` rounded up to whole pages; within the last page of the range, down.
std::uint64_t pageAligned(std::uint64_t bytes) {
  const std::uint64_t down = bytes / kPageBytes * kPageBytes;
  return down == bytes || down > UINT64_MAX - kPageBytes ? down : down + kPageBytes;
}

// What a failure of `files` about `path` says after "OP PATH: ", such as
// "permission denied".
std::string_view reasonOf(const base::Failure& failure, const std::string& path) {
  const std::string_view text = failure.message();
  const std::string pathPart = " " + path + ": ";
  const std::size_t at = text.find(pathPart);
  return at == std::string_view::npos ? text : text.substr(at + pathPart.size());
}

// Whether the failure to open `path` says that nothing is there.
bool isMissing(const base::Failure& failure, const std::string& path) {
  const std::string_view reason = reasonOf(failure, path);
  return reason == base::systemText(ENOENT) || reason == base::systemText(ENOTDIR);
}

// Reads the settings file at `path` into `reader`, as journald reads it.
// False when there is no such file, or it is no regular file (a drop-in
// directory's listing passes such names over); a directory in place of the
// main file (`mainFile`) is there, and journald, failing to read it, reads
// nothing more. When the file exists but cannot be read, says why in
// `unreadable` ("PATH: <system text>") unless that already holds a reason.
bool readSettingsFile(const base::FileSystem& files, const std::string& path, bool mainFile,
                      JournaldConfReader& reader, std::string& unreadable) {
  const std::optional<base::FileKind> kind = files.kindOf(path);
  if (kind == base::FileKind::kDirectory && mainFile) {
    reader.stop();
    return true;
  }
  if (kind && kind != base::FileKind::kRegular) return false;
  base::Result<std::unique_ptr<base::RandomAccessFile>> file = files.openRandomAccess(path);
  if (!file) {
    if (isMissing(file.error(), path)) return false;
    if (unreadable.empty()) unreadable = path + ": " + std::string(reasonOf(file.error(), path));
    return true;
  }
  const std::uint64_t size = (*file)->size();
  std::string piece(kSettingsPieceBytes, '\0');
  for (std::uint64_t offset = 0; offset < size && !reader.stopped(); offset += piece.size()) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSettingsPieceBytes, size - offset));
    piece.resize(length);
    if (!(*file)->readAt(offset, std::span<char>(piece.data(), length))) {
      if (unreadable.empty()) unreadable = path + ": " + base::systemText(EIO);
      break;
    }
    reader.read(piece);
  }
  reader.endFile();
  return true;
}

// The drop-in files in the order journald reads them, and why the first
// directory that exists but cannot be listed cannot ("PATH: <system text>").
struct DropIns {
  std::vector<std::string> files;
  std::string unreadable;
};
DropIns dropInFiles(const base::FileSystem& files,
                    const std::vector<std::string_view>& directories) {
  std::map<std::string, std::string> byName;
  DropIns result;
  for (std::string_view directory : directories) {
    const std::string path = std::string(directory) + "/journald.conf.d";
    base::Result<std::vector<std::string>> names = files.listDirectory(path);
    if (!names) {
      if (!isMissing(names.error(), path) && result.unreadable.empty()) {
        result.unreadable = path + ": " + std::string(reasonOf(names.error(), path));
      }
      continue;
    }
    for (const std::string& name : *names) {
      if (name.starts_with('.') || !name.ends_with(".conf")) continue;
      byName.emplace(name, path + "/" + name);
    }
  }
  for (const auto& [name, path] : byName) result.files.push_back(path);
  return result;
}

// The size of the file system that holds `path` (or, when it does not exist
// yet, the nearest directory above it), or 0 when it cannot be told.
std::uint64_t fileSystemBytes(const base::FileSystem& files, std::string path) {
  for (;;) {
    if (base::Result<std::uint64_t> bytes = files.fileSystemBytes(path)) return *bytes;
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

// Whether journald writes to /var/log/journal: once flushed there, with
// Storage=persistent, which makes the directory, or with Storage=auto, which
// makes only the machine's directory in it and stays in /run without it.
bool writesToSystemJournal(Storage storage, bool flushed, bool systemDirectory) {
  if (!flushed) return false;
  return storage == Storage::kPersistent || (storage == Storage::kAuto && systemDirectory);
}

// The data hash table has an item of 16 bytes for every 576 bytes of the file
// (`fileBytes`, 0: no limit), and at least 2047 items; measured, the largest
// entry that fits is the file less that table and less 5933 bytes (252.39),
// 5941 (254.26 and 257.13) or 16981 (262.1, with files of 1, 4 and 16 MiB
// alike) for the header, the field hash table and journald's own fields and
// entries.
constexpr std::uint64_t kMarginBytes = 24 * 1024;
std::uint64_t hashTableBytes(std::uint64_t fileBytes) {
  return std::max<std::uint64_t>(fileBytes / 576, 2047) * 16;
}

// journald grows a journal file in steps of this size.
constexpr std::uint64_t kFileGrowthBytes = 8 * kMiB;

}  // namespace

std::uint64_t maxEntryForFile(std::uint64_t fileBytes) {
  if (fileBytes == 0) return kMaxDescriptorEntryBytes;
  const std::uint64_t hashTable = hashTableBytes(fileBytes);
  if (fileBytes <= hashTable + kMarginBytes) return 0;
  return std::min(fileBytes - hashTable - kMarginBytes, kMaxDescriptorEntryBytes);
}

std::optional<StorageLimit> limitFor(const JournaldSettings& settings, bool flushed,
                                     bool systemDirectory, std::uint64_t fileSystemBytes) {
  const Storage storage = settings.storage.value_or(Storage::kAuto);
  if (storage == Storage::kNone) return std::nullopt;
  const bool persistent = writesToSystemJournal(storage, flushed, systemDirectory);

  StorageLimit limit;
  limit.directory = persistent ? kSystemDirectory : kRuntimeDirectory;
  limit.setting = persistent ? "SystemMaxFileSize" : "RuntimeMaxFileSize";
  limit.keepFreeSetting = persistent ? "SystemKeepFree" : "RuntimeKeepFree";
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
  if (fileSystemBytes != 0) {
    const std::optional<std::uint64_t>& keepFree =
        persistent ? settings.systemKeepFree : settings.runtimeKeepFree;
    const std::uint64_t kept =
        keepFree ? pageAligned(*keepFree) : std::min(pageAligned(fileSystemBytes / 20), 4 * kGiB);
    const std::uint64_t room = fileSystemBytes > kept ? fileSystemBytes - kept : 0;
    const std::uint64_t table = hashTableBytes(fileBytes) + kMarginBytes;
    std::uint64_t made = (table + kFileGrowthBytes - 1) / kFileGrowthBytes * kFileGrowthBytes;
    if (fileBytes != 0) made = std::min(made, fileBytes);
    const std::uint64_t fits = made <= room ? room - table : 0;
    if (fits < limit.maxEntryBytes) {
      limit.maxEntryBytes = fits;
      limit.fileSystemLimits = true;
      limit.fileSystemBytes = fileSystemBytes;
      limit.keepFreeBytes = kept;
    }
  }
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

Journald installedJournald(const base::FileSystem& files) {
  for (const char* path : kJournaldBinaries) {
    base::Result<std::unique_ptr<base::RandomAccessFile>> binary = files.openRandomAccess(path);
    if (!binary || (*binary)->size() > kMaxJournaldBinaryBytes) continue;
    const std::uint64_t size = (*binary)->size();
    Journald journald{0, false};
    std::string piece(kBinaryPieceBytes, '\0');
    bool whole = true;
    for (std::uint64_t offset = 0; offset < size;
         offset += kBinaryPieceBytes - kBinaryOverlapBytes) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBinaryPieceBytes, size - offset));
      if (!(*binary)->readAt(offset, std::span<char>(piece.data(), length))) {
        whole = false;
        break;
      }
      const Journald found = journaldOf(std::string_view(piece.data(), length));
      if (journald.version == 0) journald.version = found.version;
      journald.capsUserDescriptors = journald.capsUserDescriptors || found.capsUserDescriptors;
      if (journald.version != 0 && journald.capsUserDescriptors) break;
      if (offset + length == size) break;
    }
    if (whole) return journald;
  }
  return Journald{};
}

std::optional<StorageLimit> storageLimit(const base::FileSystem& files, const Journald& journald) {
  const bool searchesMainFile =
      journald.version == 0 || journald.version >= kFirstVersionSearchingMainFile;
  std::vector<std::string_view> directories = {"/etc/systemd", "/run/systemd",
                                               "/usr/local/lib/systemd", "/usr/lib/systemd"};
  if (!searchesMainFile) directories.push_back("/lib/systemd");

  JournaldConfReader reader;
  std::string unreadable;
  for (std::string_view directory : directories) {
    const std::string path = std::string(directory) + "/journald.conf";
    if (readSettingsFile(files, path, true, reader, unreadable) || !searchesMainFile) break;
  }
  if (!reader.stopped()) {
    DropIns dropIns = dropInFiles(files, directories);
    if (unreadable.empty()) unreadable = std::move(dropIns.unreadable);
    for (const std::string& path : dropIns.files) {
      if (reader.stopped()) break;
      readSettingsFile(files, path, false, reader, unreadable);
    }
  }

  JournaldSettings settings = reader.settings();
  if (!settings.storage) {
    const bool persistentByDefault =
        journald.version == 0 || journald.version >= kFirstVersionPersistentByDefault;
    settings.storage = persistentByDefault ? Storage::kPersistent : Storage::kAuto;
  }
  const bool flushed = files.kindOf(kFlushedMarker).has_value();
  const bool systemDirectory = files.kindOf(kSystemDirectory) == base::FileKind::kDirectory;
  const bool persistent = writesToSystemJournal(*settings.storage, flushed, systemDirectory);
  std::optional<StorageLimit> limit =
      limitFor(settings, flushed, systemDirectory,
               fileSystemBytes(files, persistent ? kSystemDirectory : kRuntimeDirectory));
  if (limit && !unreadable.empty()) {
    limit->unreadable = std::move(unreadable);
    limit->maxFileBytes = kMinJournalFileBytes;
    limit->maxEntryBytes = maxEntryForFile(kMinJournalFileBytes);
  }
  return limit;
}

}  // namespace journal
