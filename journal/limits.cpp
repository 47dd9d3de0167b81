#include "journal/limits.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "base/file_system.hpp"
#include "base/text.hpp"

namespace journal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kPageBytes = 4096;
// A settings file larger than this is not journald's: it is not read.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

// Where the drop-ins live, most important first: a file name found in an
// earlier directory hides the same name in the later ones.
constexpr std::array<std::string_view, 5> kDropInDirectories = {
    "/etc/systemd/journald.conf.d",           "/run/systemd/journald.conf.d",
    "/usr/local/lib/systemd/journald.conf.d", "/usr/lib/systemd/journald.conf.d",
    "/lib/systemd/journald.conf.d",
};

// `bytes` rounded up to whole pages; within the last page of the range, down.
std::uint64_t pageAligned(std::uint64_t bytes) {
  const std::uint64_t down = bytes / kPageBytes * kPageBytes;
  return down == bytes || down > UINT64_MAX - kPageBytes ? down : down + kPageBytes;
}

// The whole of a regular file, or nothing.
std::optional<std::string> readSettingsFile(const base::FileSystem& files,
                                            const std::string& path) {
  if (files.kindOf(path) != base::FileKind::kRegular) return std::nullopt;
  base::Result<std::string> content = files.readFile(path, kMaxSettingsFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Takes the [Journal] keys of one settings file into `settings`, later values
// replacing earlier ones.
void readSettings(std::string_view text,
                  std::map<std::string, std::string, std::less<>>& settings) {
  bool inJournal = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (base::isBlank(line.front()) || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (base::isBlank(line.back()) || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inJournal = line == "[Journal]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inJournal || equals == std::string_view::npos) continue;
    settings.insert_or_assign(std::string(base::trimBlanks(line.substr(0, equals))),
                              std::string(base::trimBlanks(line.substr(equals + 1))));
  }
}

// The drop-in files, in the order they are read.
std::vector<std::string> dropInFiles(const base::FileSystem& files) {
  std::map<std::string, std::string> byName;
  for (std::string_view directory : kDropInDirectories) {
    const std::string path(directory);
    base::Result<std::vector<std::string>> names = files.listDirectory(path);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (name.size() <= 5 || !name.ends_with(".conf")) continue;
      byName.emplace(name, path + "/" + name);
    }
  }
  std::vector<std::string> paths;
  for (const auto& [name, path] : byName) paths.push_back(path);
  return paths;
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

std::optional<std::uint64_t> sizeSetting(
    const std::map<std::string, std::string, std::less<>>& settings, std::string_view key) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return std::nullopt;
  return parseSize(it->second);
}

}  // namespace

std::uint64_t maxEntryForFile(std::uint64_t fileBytes) {
  // The data hash table has an item of 16 bytes for every 576 bytes of the
  // file, and at least 2047 items; measured with systemd 252, the largest
  // entry that fits is the file less that table and less some 6 KiB for the
  // header, the field hash table and journald's own fields.
  constexpr std::uint64_t kMarginBytes = 16 * 1024;
  const std::uint64_t hashTable = std::max<std::uint64_t>(fileBytes / 576, 2047) * 16;
  if (fileBytes <= hashTable + kMarginBytes) return 0;
  return std::min(fileBytes - hashTable - kMarginBytes, kMaxDescriptorEntryBytes);
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t whole = 0;
  while (i < text.size() && base::isAsciiDigit(text[i])) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (whole > (UINT64_MAX - digit) / 10) return std::nullopt;
    whole = whole * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && base::isAsciiDigit(text[i]); ++i, scale /= 10) {
      fraction += (text[i] - '0') * scale;
    }
  }
  std::uint64_t unit = 1;
  if (i < text.size()) {
    static constexpr std::string_view kSuffixes = "KMGTPE";
    const std::size_t power = kSuffixes.find(text[i]);
    if (power != std::string_view::npos) {
      for (std::size_t p = 0; p <= power; ++p) unit *= 1024;
      ++i;
    } else if (text[i] == 'B') {
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  if (whole > UINT64_MAX / unit) return std::nullopt;
  // A fraction never reaches a whole unit (at most 2^60), though rounding may
  // bring it to one.
  const auto part = static_cast<std::uint64_t>(fraction * static_cast<double>(unit));
  if (part > UINT64_MAX - whole * unit) return std::nullopt;
  return whole * unit + part;
}

std::optional<StorageLimit> storageLimit(const base::FileSystem& files) {
  std::map<std::string, std::string, std::less<>> settings;
  if (std::optional<std::string> main = readSettingsFile(files, "/etc/systemd/journald.conf")) {
    readSettings(*main, settings);
  }
  for (const std::string& path : dropInFiles(files)) {
    if (std::optional<std::string> text = readSettingsFile(files, path)) {
      readSettings(*text, settings);
    }
  }

  const auto storage = settings.find("Storage");
  const std::string_view mode =
      storage == settings.end() ? "auto" : std::string_view(storage->second);
  if (mode == "none") return std::nullopt;
  const bool persistent =
      mode == "persistent" ||
      (mode != "volatile" && files.kindOf("/var/log/journal") == base::FileKind::kDirectory);

  StorageLimit limit;
  limit.directory = persistent ? "/var/log/journal" : "/run/log/journal";
  const std::string prefix = persistent ? "System" : "Runtime";
  limit.setting = prefix + "MaxFileSize";

  std::optional<std::uint64_t> fileBytes = sizeSetting(settings, limit.setting);
  if (!fileBytes) {
    std::optional<std::uint64_t> maxUse = sizeSetting(settings, prefix + "MaxUse");
    if (!maxUse) {
      const std::uint64_t system = fileSystemBytes(files, limit.directory);
      maxUse = std::clamp(pageAligned(system / 10), std::uint64_t{1} * kMiB, 4 * kGiB);
    }
    fileBytes = std::min(pageAligned(*maxUse / 8), 128 * kMiB);
  }
  limit.maxFileBytes = std::max(pageAligned(*fileBytes), kMinJournalFileBytes);
  limit.maxEntryBytes = maxEntryForFile(limit.maxFileBytes);
  return limit;
}

}  // namespace journal
