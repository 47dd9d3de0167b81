#include "mail/source.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "mail/reader.hpp"

namespace mail {
namespace {

// The whole intake over a real descriptor: a regular file or a pipe.
TEST(FdSourceTest, ReadsMailFromFilesAndPipes) {
  const std::string mail = "Subject: hi\n\n" + std::string(1 << 20, 'x') + "\n";
  for (bool regular : {true, false}) {
    SCOPED_TRACE(regular ? "regular file" : "pipe");
    int fd = -1;
    std::FILE* file = nullptr;
    int fds[2] = {-1, -1};
    pid_t writer = -1;
    if (regular) {
      file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      fd = ::fileno(file);
      ASSERT_EQ(::write(fd, mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
      ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    } else {
      ASSERT_EQ(::pipe(fds), 0);
      writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        ::close(fds[0]);
        size_t done = 0;
        while (done < mail.size()) {
          ssize_t n = ::write(fds[1], mail.data() + done, mail.size() - done);
          if (n <= 0) ::_exit(1);
          done += static_cast<size_t>(n);
        }
        ::_exit(0);
      }
      ::close(fds[1]);
      fd = fds[0];
    }

    MailReader reader(std::make_unique<FdSource>(fd, "/dev/stdin"), UINT64_MAX);
    base::Result<HeaderBlock> header = reader.readHeader();
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(headerValue(*header, "subject"), "hi");
    if (regular) {
      // The reader took one buffer's worth; the rest is known.
      EXPECT_EQ(reader.source().sizeHint(), mail.size() - 64 * 1024);
    } else {
      EXPECT_EQ(reader.source().sizeHint(), std::nullopt);
    }
    base::Result<std::string> text = reader.readBody();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_TRUE(*text == std::string(1 << 20, 'x'));

    if (file != nullptr) std::fclose(file);
    if (!regular) {
      ::close(fds[0]);
      int status = 0;
      ::waitpid(writer, &status, 0);
    }
  }
}

TEST(FdSourceTest, NamesThePathInReadFailures) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const struct {
    const char* name;
    int fd;
    std::string_view error;
  } kCases[] = {
      {"directory", dir, "read /dev/stdin: is a directory"},
      {"closed descriptor", 1000, "read /dev/stdin: bad file descriptor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailReader reader(std::make_unique<FdSource>(c.fd, "/dev/stdin"), UINT64_MAX);
    base::Result<HeaderBlock> header = reader.readHeader();
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), c.error);
  }
  ::close(dir);
}

TEST(LimitedSourceTest, EndsInAFailurePastTheLimit) {
  const std::string mail = "Subject: big\n\n0123456789";  // 14 + 10 bytes
  const struct {
    const char* name;
    std::uint64_t limit;
    std::string outcome;  // the message text, or the failure
  } kCases[] = {
      {"whole mail within the limit", mail.size(), "0123456789"},
      {"one byte too many", mail.size() - 1, "input larger than 23 bytes"},
      {"header block beyond the limit", 10, "input larger than 10 bytes"},
  };
  for (const auto& c : kCases) {
    for (size_t maxRead : {size_t{1}, size_t{5}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead));
      MailReader reader(std::make_unique<StringSource>(mail, maxRead), c.limit);
      base::Result<HeaderBlock> header = reader.readHeader();
      base::Result<std::string> text = header ? reader.readBody() : std::unexpected(header.error());
      EXPECT_EQ(text ? *text : text.error().message(), c.outcome);
      if (!text) {
        EXPECT_EQ(text.error().type(), kTooLargeType);
      }
    }
  }
}

TEST(LimitedSourceTest, HintsNoMoreThanOneBytePastTheLimit) {
  const std::string text(100, 'x');
  LimitedSource source(std::make_unique<StringSource>(text), 10);
  EXPECT_EQ(source.sizeHint(), 11u);
  char buffer[64];
  ASSERT_EQ(source.read(buffer, 4), 4u);
  EXPECT_EQ(source.sizeHint(), 7u);
  EXPECT_FALSE(source.read(buffer, sizeof buffer).has_value());
  EXPECT_FALSE(source.read(buffer, sizeof buffer).has_value());  // and stays failed
}

}  // namespace
}  // namespace mail
