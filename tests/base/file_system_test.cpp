#include "base/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/unique_fd.hpp"
#include "fake_file_system.hpp"

namespace base {
namespace {

constexpr std::size_t kLimit = 64;

std::string kindName(std::optional<FileKind> kind) {
  if (!kind) return "none";
  switch (*kind) {
    case FileKind::kRegular:
      return "regular";
    case FileKind::kDirectory:
      return "directory";
    case FileKind::kOther:
      return "other";
  }
  return "?";
}

std::string outcomeOf(const Result<std::string>& content) {
  return content ? "read " + std::to_string(content->size()) + " bytes" : content.error().message();
}

class SystemFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void write(const char* name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  const Host host_;
  std::string dir_;
};

TEST_F(SystemFileSystemTest, KindFollowsLinks) {
  write("file", "x");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(path("dir").c_str(), path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    const char* kind;
  } kCases[] = {
      {"file", "regular"},          {"dir", "directory"}, {"link-to-file", "regular"},
      {"link-to-dir", "directory"}, {"dangling", "none"}, {"missing", "none"},
      {"file/below", "none"},       {"fifo", "other"},
  };
  const SystemFileSystem files(host_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindName(files.kindOf(path(c.name))), c.kind);
  }
}

TEST_F(SystemFileSystemTest, ReadsWholeFilesUpToTheLimitAndNamesFailures) {
  write("small", "[sentry]\ndsn = \"\"\n");
  write("limit", std::string(kLimit, '#'));
  write("large", std::string(kLimit + 1, '#'));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  // A socket file: its status reads, but opening it fails.
  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path("socket").c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    std::string outcome;
  } kCases[] = {
      {"small", "read 18 bytes"},
      {"limit", "read " + std::to_string(kLimit) + " bytes"},
      {"large", "read " + path("large") + ": file too large"},
      {"dir", "read " + path("dir") + ": is a directory"},
      // No writer: an empty file rather than a wait for one.
      {"fifo", "read 0 bytes"},
      {"socket", "open " + path("socket") + ": no such device or address"},
      {"missing", "open " + path("missing") + ": no such file or directory"},
  };
  const SystemFileSystem files(host_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(files.readFile(path(c.name), kLimit)), c.outcome);
  }
}

TEST_F(SystemFileSystemTest, AFifoWhoseWriterSentNothingIsNotWaitedFor) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const UniqueFd reader(::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd writer(::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  EXPECT_EQ(outcomeOf(SystemFileSystem(host_).readFile(path("fifo"), kLimit)),
            "read " + path("fifo") + ": resource temporarily unavailable");
}

TEST_F(SystemFileSystemTest, WorkingDirectoryPrefersPwdNamingIt) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("alias").c_str()), 0);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(path("alias").c_str()), 0);

  const struct {
    const char* name;
    const char* pwd;  // nullptr: unset
    std::string expected;
  } kCases[] = {
      {"PWD naming it through a link", "alias", path("alias")},
      {"PWD naming another directory", "/", path("real")},
      {"PWD unset", nullptr, path("real")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Host host;
    if (c.pwd != nullptr)
      host.environment["PWD"] = c.pwd[0] == '/' ? std::string(c.pwd) : path(c.pwd);
    EXPECT_EQ(SystemFileSystem(host).workingDirectory().value_or("(none)"), c.expected);
  }
  ASSERT_EQ(::chdir(previous), 0);
}

TEST_F(SystemFileSystemTest, ListsDirectoriesAndSizesFileSystems) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  write("d/b.conf", "");
  write("d/a.conf", "");
  const SystemFileSystem files(host_);
  Result<std::vector<std::string>> names = files.listDirectory(path("d"));
  ASSERT_TRUE(names) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.conf", "b.conf"}));
  EXPECT_EQ(files.listDirectory(path("none")).error().message(),
            "open " + path("none") + ": no such file or directory");

  Result<std::uint64_t> bytes = files.fileSystemBytes(path("d"));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_GT(*bytes, 0u);
  EXPECT_EQ(files.fileSystemBytes(path("none")).error().message(),
            "statvfs " + path("none") + ": no such file or directory");
}

TEST_F(SystemFileSystemTest, OpensOnlyRegularFilesForRandomAccess) {
  write("file", "0123456789");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const SystemFileSystem files(host_);
  Result<std::unique_ptr<RandomAccessFile>> file = files.openRandomAccess(path("file"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)->size(), 10u);
  std::string part(4, '\0');
  ASSERT_TRUE((*file)->readAt(3, part));
  EXPECT_EQ(part, "3456");
  EXPECT_FALSE((*file)->readAt(8, part));

  const struct {
    const char* name;
    std::string failure;
  } kCases[] = {
      {"fifo", "open " + path("fifo") + ": not a regular file"},
      {"missing", "open " + path("missing") + ": no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<RandomAccessFile>> opened = files.openRandomAccess(path(c.name));
    EXPECT_EQ(opened ? "opened" : opened.error().message(), c.failure);
  }
}

// What updateLocked hands over and leaves behind: the first maxBytes of the
// old content, the new content alone, the modes of what it made.
TEST_F(SystemFileSystemTest, UpdatesAFileInPlace) {
  write("long", "0123456789" + std::string(kLimit, '#'));
  const struct {
    const char* name;
    std::string seen;  // what `update` was given
  } kCases[] = {
      {"made/new", ""},
      {"made/new", "new content of made/new"},
      {"long", "0123456789" + std::string(kLimit - 10, '#')},
  };
  const SystemFileSystem files(host_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string seen = "(not called)";
    Result<std::string> written =
        files.updateLocked(path(c.name), kLimit, [&](std::string_view current) {
          seen = current;
          return "new content of " + std::string(c.name);
        });
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(*written, "new content of " + std::string(c.name));
    EXPECT_EQ(outcomeOf(files.readFile(path(c.name), kLimit)),
              "read " + std::to_string(written->size()) + " bytes");
  }
  struct stat status;
  ASSERT_EQ(::stat(path("made").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path("made/new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(SystemFileSystemTest, UpdatesNothingThroughALinkOrInAnythingButAFile) {
  write("file", "x");
  ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    std::string failure;
  } kCases[] = {
      {"link", "open " + path("link") + ": too many levels of symbolic links"},
      {"fifo", "open " + path("fifo") + ": not a regular file"},
  };
  const SystemFileSystem files(host_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    Result<std::string> written = files.updateLocked(path(c.name), kLimit, [&](std::string_view) {
      called = true;
      return std::string();
    });
    EXPECT_EQ(written ? "written" : written.error().message(), c.failure);
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(outcomeOf(files.readFile(path("file"), kLimit)), "read 1 bytes");
}

// The fake answers as the real one does, so that what a test learns from it
// holds for the real files.
TEST_F(SystemFileSystemTest, TheFakeAnswersAsTheRealOne) {
  write("small", "abc");
  write("large", std::string(kLimit + 1, '#'));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  write("dir/inner", "x");
  FakeFileSystem fake;
  fake.files[path("small")] = "abc";
  fake.files[path("large")] = std::string(kLimit + 1, '#');
  fake.files[path("dir/inner")] = "x";
  const SystemFileSystem real(host_);

  for (const char* name : {"small", "large", "dir", "dir/inner", "missing", "small/below"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kindName(fake.kindOf(path(name))), kindName(real.kindOf(path(name))));
    EXPECT_EQ(outcomeOf(fake.readFile(path(name), kLimit)),
              outcomeOf(real.readFile(path(name), kLimit)));
    auto fakeOpened = fake.openRandomAccess(path(name));
    auto realOpened = real.openRandomAccess(path(name));
    EXPECT_EQ(fakeOpened ? "opened" : fakeOpened.error().message(),
              realOpened ? "opened" : realOpened.error().message());
  }
  EXPECT_EQ(fake.listDirectory(path("dir")).value(), real.listDirectory(path("dir")).value());

  // Updates in the same places, each on a copy of the starting state.
  fake.directories.insert(dir_);
  for (const char* name :
       {"small", "new", "fresh/new", "none/fresh/new", "small/below", "small/below/new", "dir"}) {
    SCOPED_TRACE(name);
    FakeFileSystem copy = fake;
    auto update = [](std::string_view current) { return "[" + std::string(current) + "]"; };
    auto fakeWritten = copy.updateLocked(path(name), kLimit, update);
    auto realWritten = real.updateLocked(path(name), kLimit, update);
    EXPECT_EQ(fakeWritten ? *fakeWritten : fakeWritten.error().message(),
              realWritten ? *realWritten : realWritten.error().message());
  }
}

}  // namespace
}  // namespace base
