#include "config/file_system.hpp"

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

namespace config {
namespace {

class HostFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillpost-config-XXXXXX";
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

  std::string dir_;
};

TEST_F(HostFileSystemTest, PresenceFollowsLinksAndPassesOverDirectories) {
  write("file", "x");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(path("dir").c_str(), path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    bool present;
  } kCases[] = {
      {"file", true},      {"dir", false},     {"link-to-file", true}, {"link-to-dir", false},
      {"dangling", false}, {"missing", false}, {"file/below", false},  {"fifo", true},
  };
  const base::Host host;
  HostFileSystem files(host);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files.isPresent(path(c.name)), c.present);
  }
}

TEST_F(HostFileSystemTest, ReadsWholeFilesAndNamesFailures) {
  write("small", "[sentry]\ndsn = \"\"\n");
  write("limit", std::string(kMaxConfigFileBytes, '#'));
  write("large", std::string(kMaxConfigFileBytes + 1, '#'));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  // A socket file: its status reads, but opening it fails.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path("socket").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    std::string outcome;
  } kCases[] = {
      {"small", "read 18 bytes"},
      {"limit", "read " + std::to_string(kMaxConfigFileBytes) + " bytes"},
      {"large", "read " + path("large") + ": file too large"},
      // No writer: an empty file rather than a wait for one.
      {"fifo", "read 0 bytes"},
      {"socket", "open " + path("socket") + ": no such device or address"},
      {"missing", "open " + path("missing") + ": no such file or directory"},
  };
  const base::Host host;
  HostFileSystem files(host);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> content = files.readFile(path(c.name));
    EXPECT_EQ(
        content ? "read " + std::to_string(content->size()) + " bytes" : content.error().message(),
        c.outcome);
  }
  ::close(listener);
}

TEST_F(HostFileSystemTest, WorkingDirectoryPrefersPwdNamingIt) {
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
    base::Host host;
    if (c.pwd != nullptr)
      host.environment["PWD"] = c.pwd[0] == '/' ? std::string(c.pwd) : path(c.pwd);
    EXPECT_EQ(HostFileSystem(host).workingDirectory().value_or("(none)"), c.expected);
  }
  ASSERT_EQ(::chdir(previous), 0);
}

}  // namespace
}  // namespace config
