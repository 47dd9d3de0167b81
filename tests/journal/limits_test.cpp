/*
 * Pins the size limits that the journal code works out against behaviour measured with real
 * journald releases. The cases follow one chain: journald's binary gives a Journald (version and
 * descriptor cap), storageLimit combines that with the settings files and file system sizes into a
 * StorageLimit, and maxEntryForFile turns a file size into the largest entry. Each test builds its
 * own FakeFileSystem, so the real machine plays no part and no state passes between tests. Most
 * tests loop over a table whose rows are independent.
 */
#include "journal/limits.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_file_system.hpp"

namespace journal {
namespace {

// Being 64 bits wide, this makes products such as 64 * 1024 * kMiB 64-bit too; in 32 bits they
// would overflow.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The largest entries journald stored, measured to the byte by
// tools/release_limits.py (entries in a descriptor, as quillpost sends
// them; with 252, bodies within quillpost's entry, measured the same way),
// must stay within the limit for each file size; and the limit must not fall
// far short of them. 262 keeps some 11 KiB more of each file to itself than
// 252 and 257.
TEST(MaxEntryForFile, KeepsBelowWhatJournaldStores) {
  // Several releases share a file size, and maxEntryForFile is not told the release, so one result
  // has to satisfy all rows of a size. At 1 MiB it may not exceed 998843 (262.1) and must be above
  // 1009984 - 32768 = 977216 (252), which leaves a window of about 21 KiB.
  const struct {
    const char* release;
    std::uint64_t fileBytes;
    std::uint64_t largestStored;
  } kCases[] = {
      {"252 body", 1 * kMiB, 1009984},   {"252 body", 4 * kMiB, 4071968},
      {"252 body", 16 * kMiB, 16305344}, {"252 body", 128 * kMiB, 130481136},
      {"252.39", 1 * kMiB, 1009891},     {"254.26", 1 * kMiB, 1009883},
      {"254.26", 4 * kMiB, 4071867},     {"257.13", 1 * kMiB, 1009883},
      {"262.1", 1 * kMiB, 998843},       {"262.1", 4 * kMiB, 4060827},
  };
  for (const auto& c : kCases) {
    // All rows fail at the same source position, so the trace is what tells which release and file
    // size went wrong.
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.fileBytes));
    const std::uint64_t limit = maxEntryForFile(c.fileBytes);
    EXPECT_LE(limit, c.largestStored);
    // The subtraction is unsigned. It can't wrap as long as each measured value is above 32 KiB;
    // the smallest here is 998843.
    EXPECT_GT(limit, c.largestStored - 32 * 1024);
  }
  // From some file size on, the descriptor's own maximum is the tighter bound, and 2 GiB is past
  // that point. Zero has to take the same path instead of being treated as a file with no room,
  // and UINT64_MAX must not wrap on the way.
  EXPECT_EQ(maxEntryForFile(2048 * kMiB), kMaxDescriptorEntryBytes);
  EXPECT_EQ(maxEntryForFile(0), kMaxDescriptorEntryBytes);  // no file size limit
  EXPECT_EQ(maxEntryForFile(UINT64_MAX), kMaxDescriptorEntryBytes);
}

// A machine whose volatile journal lives on a file system of 800 MiB, with
// the settings files `files` (by absolute path).
base::FakeFileSystem machineWith(const std::map<std::string, std::string>& files) {
  base::FakeFileSystem machine;
  machine.directories.insert("/run/log/journal");
  // This size is where the 10 MiB expected by many rows comes from: with neither a file size nor a
  // maximum use set, a tenth of 800 MiB is 80 MiB, and an eighth of that is 10 MiB. Changing it
  // changes those rows too.
  machine.fileSystems["/run"] = 800 * kMiB;
  machine.files.insert(files.begin(), files.end());
  return machine;
}

TEST(StorageLimit, FollowsTheSettingsAsSystemdLayersThem) {
  // A file size that is set wins over one derived from the maximum use, and is held between 512
  // KiB and UINT32_MAX: 64K becomes 512 KiB. Otherwise the size is an eighth of the maximum use,
  // held between 512 KiB and 128 MiB: 4G gives 512 MiB, cut to 128 MiB, and 100K gives 12.5 KiB,
  // raised to 512 KiB. Zero in either setting escapes the lower bound and stays zero.
  const struct {
    const char* name;
    // Keyed by path, so the order in which a row lists its files means nothing; precedence has to
    // come from the paths themselves. In the row with 10-early.conf and 90-late.conf, the later
    // file name wins with 2M although its directory is /run and the other's is /etc.
    std::map<std::string, std::string> files;
    bool flushed;  // journald has been flushed to /var/log/journal
    // Zero is a real result here and means no file size limit. The tables of two later tests use
    // zero for something else.
    std::uint64_t fileBytes;
    const char* directory;
    // The setting an admin would have to change for the chosen directory. It is named even where
    // that setting is absent and the size was derived from RuntimeMaxUse or the file system.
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
      {"compact journal files hold 4 GiB less a byte",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=18446744073709551000\n"}},
       false,
       UINT32_MAX,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"the largest file size is journald's unset, not 4 GiB",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=18446744073709551615\n"}},
       false,
       10 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"the largest maximum use is journald's unset, not 128 MiB files",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=18446744073709551615\n"}},
       false,
       10 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"the largest size after a real one unsets it",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=2M\n"},
        {"/etc/systemd/journald.conf.d/50-unset.conf",
         "[Journal]\nRuntimeMaxFileSize=18446744073709551615\n"}},
       false,
       10 * kMiB,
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
      {"zero sets no file size limit",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=0\n"}},
       false,
       0,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a maximum use of zero neither",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=0\n"}},
       false,
       0,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a tiny maximum use",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=100K\n"}},
       false,
       512 * 1024,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"an empty value keeps the earlier one",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=1M\n"},
        {"/etc/systemd/journald.conf.d/50-empty.conf", "[Journal]\nRuntimeMaxFileSize=\n"}},
       false,
       1 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"a hidden drop-in is not read",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=1M\n"},
        {"/etc/systemd/journald.conf.d/.50-hidden.conf", "[Journal]\nRuntimeMaxFileSize=8M\n"}},
       false,
       1 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"/run/log/journal before the flush, though /var/log/journal is there",
       {{"/etc/systemd/journald.conf", "[Journal]\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"},
        {"/var/log/journal/.keep", ""}},
       false,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"/var/log/journal once flushed there",
       {{"/etc/systemd/journald.conf", "[Journal]\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"},
        {"/var/log/journal/.keep", ""}},
       true,
       32 * kMiB,
       "/var/log/journal",
       "SystemMaxFileSize"},
      {"auto storage stays in /run without /var/log/journal, flushed or not",
       {{"/etc/systemd/journald.conf",
         "[Journal]\nStorage=auto\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"so does an unset Storage= of 252",
       {{"/etc/systemd/journald.conf",
         "[Journal]\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
       true,
       4 * kMiB,
       "/run/log/journal",
       "RuntimeMaxFileSize"},
      {"persistent storage makes /var/log/journal",
       {{"/etc/systemd/journald.conf",
         "[Journal]\nStorage=persistent\nSystemMaxFileSize=32M\nRuntimeMaxFileSize=4M\n"}},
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
    base::FakeFileSystem files = machineWith(c.files);
    // Only with this file present may the limit move to /var/log/journal. It is not enough alone:
    // with volatile storage, or with auto storage and no such directory, the /run settings still
    // apply.
    if (c.flushed) files.files["/run/systemd/journal/flushed"] = "";
    // The release matters to the rows that leave Storage= unset: 252 takes that as auto. With 262,
    // the row that is flushed but has no /var/log/journal would expect that directory and 32 MiB
    // instead.
    const std::optional<StorageLimit> limit = storageLimit(files, Journald{252, false});
    // An assertion, not an expectation, since reading an empty optional is undefined behaviour. It
    // ends the whole test, so the rows after a failing one are not tried.
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes);
    // The 800 MiB file system must not lower the entry limit in any of these rows, not even with 1
    // GiB files. For a file size of zero this expects kMaxDescriptorEntryBytes.
    EXPECT_EQ(limit->maxEntryBytes, maxEntryForFile(c.fileBytes));
    EXPECT_EQ(limit->directory, c.directory);
    EXPECT_EQ(limit->setting, c.setting);
  }
}

// Where Storage= is unset, journald 252 to 258 keep to auto (to /run without
// /var/log/journal) and 259 on to persistent (measured with 262, which makes
// the directory); an unknown journald is taken for a new one.
TEST(StorageLimit, UnsetStorageFollowsTheRelease) {
  // All rows share the same files: flushed, Storage= unset and no /var/log/journal. The version
  // alone therefore decides between the directories; version 0 stands for a journald that could
  // not be identified.
  const struct {
    int version;
    const char* directory;
  } kCases[] = {
      {252, "/run/log/journal"},
      {257, "/run/log/journal"},
      {262, "/var/log/journal"},
      {0, "/var/log/journal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    base::FakeFileSystem files =
        machineWith({{"/etc/systemd/journald.conf", "[Journal]\nSystemMaxFileSize=32M\n"},
                     {"/run/systemd/journal/flushed", ""}});
    // The machine otherwise has only a file system at /run. This one gives /var/log/journal, which
    // does not exist here, a size to be found from a directory above it.
    files.fileSystems["/"] = 8 * 1024 * kMiB;
    const std::optional<StorageLimit> limit = storageLimit(files, Journald{c.version, true});
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->directory, c.directory);
  }
}

TEST(StorageLimit, NoneWhenTheJournalStoresNothing) {
  const base::FakeFileSystem files =
      machineWith({{"/etc/systemd/journald.conf", "[Journal]\nStorage=none\n"}});
  // No value at all means that nothing is stored, even though /run/log/journal exists. That is
  // distinct from a limit whose maxFileBytes is zero, which stands for files without a size limit.
  EXPECT_FALSE(storageLimit(files, Journald{252, false}).has_value());
}

// Where the files are looked for, by release: from the manual pages of
// journald 252, 254 and 257, and measured (release_limits.py's main files).
TEST(StorageLimit, ReadsTheFilesWhereEachReleaseLooks) {
  // The main file and the drop-ins follow different rules. In the row with two main files, 257
  // takes the one in /usr/local/lib (2M) and does not merge it with the one in /usr/lib (4M),
  // whereas drop-ins are layered on top of each other.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    int version;
    std::uint64_t fileBytes;  // 0: the size with no settings at all
  } kCases[] = {
      {"252 reads the main file in /etc only",
       {{"/usr/lib/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       252,
       0},
      {"254 too", {{"/run/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}}, 254, 0},
      {"257 takes the first main file it finds",
       {{"/usr/lib/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"/usr/local/lib/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=2M\n"}},
       257,
       2 * kMiB},
      {"an unknown version too",
       {{"/run/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=2M\n"}},
       0,
       2 * kMiB},
      {"252 reads drop-ins in /lib",
       {{"/lib/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       252,
       4 * kMiB},
      {"257 does not",
       {{"/lib/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       257,
       0},
  };
  // The result when no settings file is found, 10 MiB on this machine. Rows that expect a file to
  // be ignored compare with it. That only works while no row sets a size of 10 MiB itself, since
  // an ignored file and one that was read would then look alike.
  const std::optional<StorageLimit> unset = storageLimit(machineWith({}), Journald{257, true});
  ASSERT_TRUE(unset.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<StorageLimit> limit =
        storageLimit(machineWith(c.files), Journald{c.version, true});
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes == 0 ? unset->maxFileBytes : c.fileBytes);
  }
}

// A file root reads but this process cannot: journald may have read anything
// there, so the limit is the smallest journal file's. The first such file is
// named.
TEST(StorageLimit, AnUnreadableFileMakesTheLimitTheSmallestFile) {
  // The readable main file sets 64M, so a result that merely skipped the unreadable drop-ins would
  // be 64 MiB and fail below. Either drop-in could have lowered that size.
  base::FakeFileSystem files =
      machineWith({{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=64M\n"}});
  files.unreadable["/etc/systemd/journald.conf.d/50-private.conf"] = EACCES;
  // A different error from the first, so that the message checked below shows which of the two
  // files was reported. 50-private.conf comes before 60-private.conf in file name order.
  files.unreadable["/run/systemd/journald.conf.d/60-private.conf"] = EIO;
  const std::optional<StorageLimit> limit = storageLimit(files, Journald{257, true});
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->maxFileBytes, kMinJournalFileBytes);
  EXPECT_EQ(limit->maxEntryBytes, maxEntryForFile(kMinJournalFileBytes));
  // Both the path and the reason are part of the text. The second file is left out, though it
  // could not be read either.
  EXPECT_EQ(limit->unreadable, "/etc/systemd/journald.conf.d/50-private.conf: permission denied");
}

// Unset sizes come from the size of the journal's file system, found from the
// journal's directory or, before journald made it, the nearest one above.
TEST(StorageLimit, WithoutSizesTheFileSystemDecides) {
  // Traced through: 800 MiB / 10 / 8 is 10 MiB; 64 GiB ends far above 128 MiB and is cut to it; 4
  // MiB / 10 / 8 is about 51 KiB and is raised to 512 KiB; 400 MiB / 10 / 8 is 5 MiB.
  const struct {
    const char* name;
    const char* settings;
    const char* journalDirectory;  // the one that exists
    bool flushed;
    std::uint64_t fileSystemBytes;
    std::uint64_t fileBytes;
  } kCases[] = {
      {"a tenth, then an eighth", "", "/run/log/journal", false, 800 * kMiB, 10 * kMiB},
      {"at most 128 MiB", "", "/run/log/journal", false, 64 * 1024 * kMiB, 128 * kMiB},
      {"at least the smallest file", "", "/run/log/journal", false, 4 * kMiB, 512 * 1024},
      {"the directory not made yet", "[Journal]\nStorage=persistent\n", "/var", true, 400 * kMiB,
       5 * kMiB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files["/etc/systemd/journald.conf"] = c.settings;
    if (c.flushed) files.files["/run/systemd/journal/flushed"] = "";
    files.directories.insert(c.journalDirectory);
    // A decoy of 1 TiB. If the search went up to the root instead of stopping at the nearest
    // existing directory, the size would come out as 128 MiB, which fails every row but the one
    // that expects 128 MiB anyway.
    files.fileSystems["/"] = 1024 * 1024 * kMiB;
    // In the last row this is /var, while the journal belongs in /var/log/journal. Neither that
    // directory nor /var/log exists, so the lookup has to climb two levels to find the 400 MiB.
    files.fileSystems[c.journalDirectory] = c.fileSystemBytes;
    const std::optional<StorageLimit> limit = storageLimit(files, Journald{257, true});
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes);
  }
}

// Measured with journald 252 on a tmpfs /run/log of the given size: the
// largest message body of quillpost's entry that it stored and the smallest
// it lost, and the file sizes with which it stored nothing.
TEST(StorageLimit, TheFileSystemCapsTheFile) {
  // The two body sizes bracket the true limit from below and above, since measuring found a size
  // that was stored and one that was lost, not the exact border. The first row leaves 512 KiB
  // between them, the second 5 MiB.
  const struct {
    const char* name;
    const char* settings;
    std::uint64_t fileSystemBytes;
    std::uint64_t storedBody;  // 0: journald made no file
    std::uint64_t lostBody;
  } kCases[] = {
      {"a hash table of 28 MiB on 64 MiB", "RuntimeMaxFileSize=1G\n", 64 * kMiB, 32 * kMiB,
       32 * kMiB + 512 * 1024},
      {"a hash table of 28 MiB on 128 MiB", "RuntimeMaxFileSize=1G\n", 128 * kMiB, 90 * kMiB,
       95 * kMiB},
      {"a file as large as the file system", "RuntimeMaxFileSize=64M\n", 64 * kMiB, 58 * kMiB,
       61 * kMiB},
      {"a hash table of 57 MiB on 64 MiB", "RuntimeMaxFileSize=2G\n", 64 * kMiB, 0, 1},
      {"a hash table of 114 MiB on 64 MiB", "RuntimeMaxFileSize=4G\n", 64 * kMiB, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.files["/etc/systemd/journald.conf"] = std::string("[Journal]\n") + c.settings;
    files.directories.insert("/run/log/journal");
    files.fileSystems["/run"] = c.fileSystemBytes;
    const std::optional<StorageLimit> limit = storageLimit(files, Journald{252, false});
    ASSERT_TRUE(limit.has_value());
    EXPECT_TRUE(limit->fileSystemLimits);
    EXPECT_EQ(limit->fileSystemBytes, c.fileSystemBytes);
    // The default reserve is a twentieth of the file system, rounded down to whole 4096-byte
    // pages, plus one page. For 64 MiB: 67108864 / 20 = 3355443, which holds 819 pages, so 820
    // pages or 3358720 bytes are kept free. The divisions are integer ones, so their order
    // matters.
    EXPECT_EQ(limit->keepFreeBytes, c.fileSystemBytes / 20 / 4096 * 4096 + 4096);
    if (c.storedBody == 0) {
      // When journald can't even create its file, a limit is still returned, with room for no
      // entry. Callers have to tell this from the missing value of Storage=none.
      EXPECT_EQ(limit->maxEntryBytes, 0u);
    } else {
      // Strictly above the stored body, because the limit is for the whole entry, which holds the
      // body and more.
      EXPECT_GT(limit->maxEntryBytes, c.storedBody);
      EXPECT_LT(limit->maxEntryBytes, c.lostBody);
    }
  }
  // A KeepFree= of its own, and a file system large enough not to matter.
  base::FakeFileSystem files;
  // The same 2G file size and 64 MiB file system as the row above that expects zero. Only
  // RuntimeKeepFree=0 differs, so a limit above zero shows that the setting replaces the default
  // reserve.
  files.files["/etc/systemd/journald.conf"] =
      "[Journal]\nRuntimeMaxFileSize=2G\nRuntimeKeepFree=0\n";
  files.directories.insert("/run/log/journal");
  files.fileSystems["/run"] = 64 * kMiB;
  std::optional<StorageLimit> limit = storageLimit(files, Journald{252, false});
  ASSERT_TRUE(limit.has_value());
  EXPECT_GT(limit->maxEntryBytes, 0u);
  // Replaces the size for /run and leaves the settings as they are. A 2 GiB file fits easily into
  // 12 GiB, so the file size alone decides again.
  files.fileSystems["/run"] = 12 * 1024 * kMiB;
  limit = storageLimit(files, Journald{252, false});
  ASSERT_TRUE(limit.has_value());
  EXPECT_FALSE(limit->fileSystemLimits);
  EXPECT_EQ(limit->maxEntryBytes, maxEntryForFile(2048 * kMiB));
}

// journald reads a settings file of any size, and stops at a line of 1 MiB,
// what came before counting. A directory in place of its main file, which it
// fails to read, stops it before anything (drop-ins included); a directory
// among the drop-ins is passed over, as journald's listing passes it over.
TEST(StorageLimit, ReadsWhatJournaldReadsOfOddFiles) {
  const std::string kiloLines(1024, '\n');
  // The values are chosen so that reading too much shows. In the last row the size stays 4 MiB: 8M
  // follows the long line in the same file, and 6M is in a later drop-in that would win if it were
  // read, so the long line ends the reading of later files too. In the second row, an accepted
  // drop-in would give 4 MiB and the main file in /usr/lib 2 MiB, but the default is expected.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> directories;
    int version;
    std::uint64_t fileBytes;  // 0: the size with no settings at all
  } kCases[] = {
      {"a directory as the main file: no drop-in read (252)",
       {{"/etc/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       {"/etc/systemd/journald.conf"},
       252,
       0},
      {"a directory as the main file: no later main file either (257)",
       {{"/etc/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"},
        {"/usr/lib/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=16M\n"}},
       {"/etc/systemd/journald.conf"},
       257,
       0},
      {"a directory among the drop-ins is passed over",
       {{"/etc/systemd/journald.conf.d/50-x.conf", "[Journal]\nRuntimeMaxFileSize=4M\n"}},
       {"/etc/systemd/journald.conf.d/40-dir.conf"},
       252,
       4 * kMiB},
      {"a comment line of 1 MiB stops it too",
       {{"/etc/systemd/journald.conf", "[Journal]\nRuntimeMaxFileSize=2M\n" +
                                           std::string(2 << 20, '#') +
                                           "\nRuntimeMaxFileSize=3M\n"}},
       {},
       252,
       2 * kMiB},
      {"a drop-in of more than 1 MiB of short lines is read whole",
       {{"/etc/systemd/journald.conf.d/50-big.conf", "[Journal]\n" +
                                                         [&] {
                                                           std::string text;
                                                           // Each round adds "# " and 1024 newlines, 1026
                                                           // bytes, so the file grows to 2101248 bytes while
                                                           // its longest line has two characters. The limit of
                                                           // 1 MiB must be applied to a line and not to the
                                                           // file, or the setting at the end would be lost.
                                                           for (int i = 0; i < 2048; ++i)
                                                             text += "# " + kiloLines;
                                                           return text + "RuntimeMaxFileSize=4M\n";
                                                         }()}},
       {},
       257,
       4 * kMiB},
      {"a line of 1 MiB stops the reading after what precedes it",
       {{"/etc/systemd/journald.conf.d/50-huge.conf", "[Journal]\nRuntimeMaxFileSize=4M\n" +
                                                          std::string(1 << 20, '#') +
                                                          "\nRuntimeMaxFileSize=8M\n"},
        {"/etc/systemd/journald.conf.d/60-later.conf", "[Journal]\nRuntimeMaxFileSize=6M\n"},
        {"/usr/lib/systemd/journald.conf", "[Journal]\nRuntimeMaxUse=16M\n"}},
       {},
       257,
       4 * kMiB},
  };
  const std::optional<StorageLimit> unset = storageLimit(machineWith({}), Journald{257, true});
  ASSERT_TRUE(unset.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files = machineWith(c.files);
    // These directories have names that settings files would have, so the code meets them where it
    // looks for a file.
    files.directories.insert(c.directories.begin(), c.directories.end());
    const std::optional<StorageLimit> limit = storageLimit(files, Journald{c.version, true});
    ASSERT_TRUE(limit.has_value());
    // Stopping early is not the same as failing to read: what journald itself ends up with is
    // known here, so the size comes from the settings read so far or the defaults and does not
    // drop to kMinJournalFileBytes.
    EXPECT_EQ(limit->maxFileBytes, c.fileBytes == 0 ? unset->maxFileBytes : c.fileBytes);
    EXPECT_EQ(limit->unreadable, "");
  }
}

// The strings measured in the binaries of journald 252.39 (Debian 12),
// 257.13 (Debian 13) and 262.1 (Debian unstable).
TEST(Journald, IsToldByItsBinary) {
  using namespace std::string_literals;
  const struct {
    // The s suffix keeps the embedded NUL bytes, at which a string made from a plain literal would
    // end. In the first row "\x7f" is a literal of its own because a hex escape takes in every hex
    // digit that follows, and the E of ELF is one.
    std::string binary;
    // Zero when no name fits. The digits must be followed directly by ".so", so 257.1 is not taken
    // for 257, and a "libsystemd-shared-" without digits must not end the search, as the row for
    // 262 shows.
    int version;
    bool capsUserDescriptors;
  } kCases[] = {
      {"\x7f"
       "ELF\0\0libc.so.6\0libsystemd-shared-252.so\0File passed too large (%lu bytes). "
       "Ignoring.\0"s,
       252, false},
      {"libsystemd-shared-257.so\0SYSTEMD_JOURNAL_FD_SIZE_MAX\0"s, 257, true},
      {"libsystemd-shared-\0libsystemd-shared-262.so\0SYSTEMD_JOURNAL_FD_SIZE_MAX"s, 262, true},
      {"libsystemd-shared-257.1.so"s, 0, false},
      {"no library"s, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.binary);
    const Journald journald = journaldOf(c.binary);
    EXPECT_EQ(journald.version, c.version);
    EXPECT_EQ(journald.capsUserDescriptors, c.capsUserDescriptors);
  }
}

// journald's cap on other users' descriptors is 16 MiB (measured with 257.13
// and 262.1); root keeps 385 MiB.
TEST(MaxDescriptorEntry, DependsOnTheSenderAndTheJournald) {
  // Root gets kMaxDescriptorEntryBytes in every row, whether or not journald caps descriptors. For
  // other users the cap flag goes with 16 MiB, and a default-constructed Journald counts as
  // capping.
  const struct {
    Journald journald;
    unsigned uid;
    std::uint64_t bytes;
  } kCases[] = {
      {{252, false}, 0, kMaxDescriptorEntryBytes},
      {{252, false}, 1000, kMaxDescriptorEntryBytes},
      {{257, true}, 1000, 16 * kMiB},
      {{262, true}, 0, kMaxDescriptorEntryBytes},
      {{262, true}, 65534, 16 * kMiB},
      {Journald{}, 1000, 16 * kMiB},  // unknown: the smaller
      {Journald{}, 0, kMaxDescriptorEntryBytes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.journald.version) + " " + std::to_string(c.uid));
    EXPECT_EQ(maxDescriptorEntry(c.journald, c.uid), c.bytes);
  }
}

// journald's binary is read through the door, in pieces: the texts sought are
// found wherever they sit, across the pieces' borders too.
TEST(JournaldVersion, OfTheInstalledBinary) {
  // In the border row, the library name starts at byte 65526 and ends at 65550, across the 64 KiB
  // mark. In the last row the name is at the very start, yet the file is 24 bytes over 8 MiB, so
  // the result is the same as with no binary at all.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    int version;
    // True when no journald is identified, unlike journaldOf, which reports false for a text with
    // neither string. Other users then get the smaller maximum, which holds for either kind of
    // journald.
    bool capsUserDescriptors;
  } kCases[] = {
      {"none", {}, 0, true},
      {"in /usr/lib",
       {{"/usr/lib/systemd/systemd-journald", "ELF libsystemd-shared-252.so"}},
       252,
       false},
      {"in /lib", {{"/lib/systemd/systemd-journald", "ELF libsystemd-shared-252.so"}}, 252, false},
      {"far into the file",
       {{"/usr/lib/systemd/systemd-journald",
         std::string(200 * 1024, '\0') + "libsystemd-shared-257.so" + std::string(300 * 1024, 'x') +
             "SYSTEMD_JOURNAL_FD_SIZE_MAX"}},
       257,
       true},
      {"across a piece's border",
       {{"/usr/lib/systemd/systemd-journald",
         std::string(64 * 1024 - 10, '\0') + "libsystemd-shared-262.so" +
             std::string(64 * 1024 - 80, '\0') + "SYSTEMD_JOURNAL_FD_SIZE_MAX"}},
       262,
       true},
      {"beyond 8 MiB, no journald",
       {{"/usr/lib/systemd/systemd-journald",
         "libsystemd-shared-252.so" + std::string(8 << 20, '\0')}},
       0,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    // Present in every row, also where the binary is in /lib or nowhere, so finding the directory
    // without the binary must not end the search.
    files.directories.insert("/usr/lib/systemd");
    files.files.insert(c.files.begin(), c.files.end());
    const Journald journald = installedJournald(files);
    EXPECT_EQ(journald.version, c.version);
    EXPECT_EQ(journald.capsUserDescriptors, c.capsUserDescriptors);
  }
}

}  // namespace
}  // namespace journal
