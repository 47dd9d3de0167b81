#include "journal/limits.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_file_system.hpp"

namespace journal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ParseSize, ReadsBytesAndUnits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } kCases[] = {
      {"0", 0},
      {"4096", 4096},
      {"512K", 512 * 1024},
      {"128M", 128 * kMiB},
      {"2G", 2048 * kMiB},
      {"1.5G", 1536 * kMiB},
      {"1T", kMiB * kMiB},
      {"100B", 100},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"10%", std::nullopt},
      {"1 G", std::nullopt},
      {"-1M", std::nullopt},
      {"16E", std::nullopt},  // beyond 64 bits
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"15.99999999999999999999E", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSize(c.text), c.bytes);
  }
}

// The largest bodies journald 252 stored, measured, with quillpost's entry
// around them, must stay within the limit for each file size; and the limit
// must not fall far short of them.
TEST(MaxEntryForFile, KeepsBelowWhatJournaldStores) {
  const struct {
    std::uint64_t fileBytes;
    std::uint64_t largestStoredMessage;
  } kCases[] = {
      {1 * kMiB, 1009984},
      {4 * kMiB, 4071968},
      {16 * kMiB, 16305344},
      {128 * kMiB, 130481136},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fileBytes);
    const std::uint64_t limit = maxEntryForFile(c.fileBytes);
    EXPECT_LT(limit, c.largestStoredMessage);
    EXPECT_GT(limit, c.largestStoredMessage - 16 * 1024);
  }
  EXPECT_EQ(maxEntryForFile(2048 * kMiB), kMaxDescriptorEntryBytes);
  EXPECT_EQ(maxEntryForFile(UINT64_MAX), kMaxDescriptorEntryBytes);
}

TEST(StorageLimit, FollowsTheSettingsAsSystemdLayersThem) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    bool persistentDirectory;
    std::uint64_t fileBytes;
    const char* directory;
    const char* setting;
  } kCases[] = {
      {"main file",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       false,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a drop-in overrides the main file",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"/usr/lib/systemd/journald.conf.d/50-vendor.conf", "[Journal]\nRuntimeMaxFileSize=8M\n"}},
       false,
       8 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"drop-ins in file name order, whatever their directory",
       {{"/etc/systemd/journald.conf.d/10-early.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"/run/systemd/journald.conf.d/90-late.conf", "[Journal]\nRuntimeMaxFileSize=2M\n"}},
       false,
       2 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a name in /etc hides the same name below",
       {{"/etc/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"/usr/lib/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=64M\n"}},
       false,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"other sections and comments are passed over",
       {{"/etc/systemd/journald.conf",
         "# RuntimeMaxFileSize=1M\n[Other]\nRuntimeMaxFileSize=1M\n[Journal]\n ; x\n"
         "  RuntimeMaxFileSize = 6M \n"}},
       false,
       6 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"an eighth of the maximum use",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=80M\n"}},
       false,
       10 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"never beyond 128 MiB by default",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=4G\n"}},
       false,
       128 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"an admin may raise it",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=1G\n"}},
       false,
       1024 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"the largest size there is",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=18446744073709551000\n"}},
       false,
       UINT64_MAX / 4096 * 4096,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"never below the smallest journal file",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=64K\n"}},
       false,
       512 * 1024,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a value that does not read counts as unset",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=lots\nRuntimeMaxUse=16M\n"}},
       false,
       2 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"persistent when /var/log/journal is there",
       {{"/etc/systemd/journald.conf",
         "[Journal]\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       32 * kMiB,
       "/var/log/journal",
       "SystemMaxFileSize"},
      {"volatile storage keeps to /run",
       {{"/etc/systemd/journald.conf",
         "[Journal]\nStorage=volatile\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files.insert(c.files.begin(), c.files.end());
    files.directories.insert("/run/log/journal");
    if (c.persistentDirectory) files.directories.insert("/var/log/journal");
    const std::optional<StorageLimit> limit = storageLimit(files);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes);
    EXPECT_EQ(limit->maxEntryBytes, maxEntryForFile(c.fileBytes));
    EXPECT_EQ(limit->directory, c.directory);
    EXPECT_EQ(limit->setting, c.setting);
  }
}

// Unset sizes come from the size of the journal's file system, found from the
// journal's directory or, before journald made it, the nearest one above.
TEST(StorageLimit, WithoutSizesTheFileSystemDecides) {
  const struct {
    const char* name;
    const char* settings;
    const char* journalDirectory;  // the one that exists
    std::uint64_t fileSystemBytes;
    std::uint64_t fileBytes;
  } kCases[] = {
      {"a tenth, then an eighth", "", "/run/log/journal", 800 * kMiB, 10 * kMiB},
      {"at most 128 MiB", "", "/run/log/journal", 64 * 1024 * kMiB, 128 * kMiB},
      {"at least the smallest file", "", "/run/log/journal", 4 * kMiB, 512 * 1024},
      {"the directory not made yet", "[Journal]\nStorage=persistent\n", "/var", 400 * kMiB,
       5 * kMiB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files["/etc/systemd/journald.conf"] = c.settings;
    files.directories.insert(c.journalDirectory);
    files.fileSystems["/"] = 1024 * 1024 * kMiB;
    files.fileSystems[c.journalDirectory] = c.fileSystemBytes;
    const std::optional<StorageLimit> limit = storageLimit(files);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes);
  }
}

// A settings file that is not a regular file, or that is too large to be
// journald's, counts as unset.
TEST(StorageLimit, PassesOverWhatIsNoSettingsFile) {
  base::FakeFileSystem files;
  files.directories.insert("/run/log/journal");
  files.fileSystems["/run"] = 800 * kMiB;
  files.directories.insert("/etc/systemd/journald.conf");
  files.files["/etc/systemd/journald.conf.d/huge.conf"] =
      "[Journal]\nRuntimeMaxFileSize=4M\n" + std::string(1 << 20, '#');
  files.unreadable["/run/systemd/journald.conf.d/locked.conf"] = EACCES;
  const std::optional<StorageLimit> limit = storageLimit(files);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->maxFileBytes, 10 * kMiB);
}

TEST(StorageLimit, NoneWhenTheJournalStoresNothing) {
  base::FakeFileSystem files;
  files.files["/etc/systemd/journald.conf"] = "[Journal]\nStorage=none\n";
  EXPECT_FALSE(storageLimit(files).has_value());
}

}  // namespace
}  // namespace journal
