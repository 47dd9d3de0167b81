#include "cmd/quillpost/config_host.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillpost {
namespace {

class HostConfigSystemTest : public ::testing::Test {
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

TEST_F(HostConfigSystemTest, PresenceFollowsLinksAndPassesOverDirectories) {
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
      {"file", true},          {"dir", false},     {"link-to-file", true},
      {"link-to-dir", false},  {"dangling", false}, {"missing", false},
      {"file/below", false},   {"fifo", true},
  };
  HostConfigSystem system;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system.isPresent(path(c.name)), c.present);
  }
}

TEST_F(HostConfigSystemTest, ReadsWholeFilesAndNamesFailures) {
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
  HostConfigSystem system;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    diag::Result<std::string> content = system.readFile(path(c.name));
    EXPECT_EQ(content ? "read " + std::to_string(content->size()) + " bytes"
                      : content.error().message(),
              c.outcome);
  }
  ::close(listener);
}

TEST_F(HostConfigSystemTest, WorkingDirectoryPrefersPwdNamingIt) {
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
    if (c.pwd == nullptr) {
      ::unsetenv("PWD");
    } else {
      std::string pwd = c.pwd[0] == '/' ? std::string(c.pwd) : path(c.pwd);
      ::setenv("PWD", pwd.c_str(), 1);
    }
    HostConfigSystem system;
    EXPECT_EQ(system.workingDirectory().value_or("(none)"), c.expected);
  }
  ASSERT_EQ(::chdir(previous), 0);
  ::setenv("PWD", previous, 1);
}

TEST(HostConfigSystem, CopiesTheEnvironment) {
  ::setenv("QUILLPOST_TEST_EMPTY", "", 1);
  ::setenv("QUILLPOST_TEST_VALUE", "a=b", 1);
  HostConfigSystem system;
  EXPECT_EQ(system.environment().at("QUILLPOST_TEST_EMPTY"), "");
  EXPECT_EQ(system.environment().at("QUILLPOST_TEST_VALUE"), "a=b");
  ::unsetenv("QUILLPOST_TEST_EMPTY");
  ::unsetenv("QUILLPOST_TEST_VALUE");
}

}  // namespace
}  // namespace quillpost
