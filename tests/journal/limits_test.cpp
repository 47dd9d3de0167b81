#include "journal/limits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

class StorageLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("quillpost-limits-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "run/log/journal");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }

  std::filesystem::path root_;
};

TEST_F(StorageLimitTest, FollowsTheSettingsAsSystemdLayersThem) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    bool persistentDirectory;
    std::uint64_t fileBytes;
    const char* directory;
    const char* setting;
  } kCases[] = {
      {"main file",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       false,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a drop-in overrides the main file",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"usr/lib/systemd/journald.conf.d/50-vendor.conf", "[Journal]\nRuntimeMaxFileSize=8M\n"}},
       false,
       8 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"drop-ins in file name order, whatever their directory",
       {{"etc/systemd/journald.conf.d/10-early.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"run/systemd/journald.conf.d/90-late.conf", "[Journal]\nRuntimeMaxFileSize=2M\n"}},
       false,
       2 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a name in /etc hides the same name below",
       {{"etc/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"usr/lib/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=64M\n"}},
       false,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"other sections and comments are passed over",
       {{"etc/systemd/journald.conf",
         "# RuntimeMaxFileSize=1M\n[Other]\nRuntimeMaxFileSize=1M\n[Journal]\n ; x\n"
         "  RuntimeMaxFileSize = 6M \n"}},
       false,
       6 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"an eighth of the maximum use",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=80M\n"}},
       false,
       10 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"never beyond 128 MiB by default",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=4G\n"}},
       false,
       128 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"an admin may raise it",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=1G\n"}},
       false,
       1024 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"the largest size there is",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=18446744073709551000\n"}},
       false,
       UINT64_MAX / 4096 * 4096,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"never below the smallest journal file",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=64K\n"}},
       false,
       512 * 1024,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a value that does not read counts as unset",
       {{"etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=lots\nRuntimeMaxUse=16M\n"}},
       false,
       2 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"persistent when /var/log/journal is there",
       {{"etc/systemd/journald.conf", "[Journal]\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       32 * kMiB,
       "/var/log/journal",
       "SystemMaxFileSize"},
      {"volatile storage keeps to /run",
       {{"etc/systemd/journald.conf",
         "[Journal]\nStorage=volatile\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove_all(root_ / "usr");
    std::filesystem::remove_all(root_ / "run/systemd");
    std::filesystem::remove_all(root_ / "var");
    for (const auto& [path, text] : c.files) write(path, text);
    if (c.persistentDirectory) std::filesystem::create_directories(root_ / "var/log/journal");
    const std::optional<StorageLimit> limit = storageLimit(root_.string());
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes);
    EXPECT_EQ(limit->maxEntryBytes, maxEntryForFile(c.fileBytes));
    EXPECT_EQ(limit->directory, c.directory);
    EXPECT_EQ(limit->setting, c.setting);
  }
}

TEST_F(StorageLimitTest, NoneWhenTheJournalStoresNothing) {
  write("etc/systemd/journald.conf", "[Journal]\nStorage=none\n");
  EXPECT_FALSE(storageLimit(root_.string()).has_value());
}

}  // namespace
}  // namespace journal
