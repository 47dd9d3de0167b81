#include "transport/handover.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace transport {
namespace {

const std::string kDsn = "https://pub@sentry.example/1";

std::string frameOf(std::string_view dsn, std::string_view envelope) {
  return frameHeader(static_cast<std::uint32_t>(dsn.size()),
                     static_cast<std::uint32_t>(envelope.size())) +
         std::string(dsn) + std::string(envelope);
}

// Feeds `bytes` to a reader in pieces of `piece` bytes; returns the envelope
// bytes handed back, or the failure's text.
std::string readInPieces(const std::string& bytes, std::size_t piece, FrameReader& reader) {
  std::string envelope;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    base::Result<std::string_view> part = reader.take(std::string_view(bytes).substr(at, piece));
    if (!part) return part.error().message();
    envelope += *part;
  }
  return envelope;
}

TEST(FrameReader, ReadsAFrameInAnyPieces) {
  const std::string frame = frameOf(kDsn, "{}\n{\"type\":\"event\",\"length\":2}\n{}\n");
  for (std::size_t piece : {1u, 2u, 5u, 12u, 13u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    EXPECT_EQ(readInPieces(frame, piece, reader), "{}\n{\"type\":\"event\",\"length\":2}\n{}\n");
    EXPECT_EQ(reader.state(), FrameReader::State::kDone);
    EXPECT_EQ(reader.dsn(), kDsn);
  }
}

TEST(FrameReader, RefusesFramesOutsideTheFormat) {
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;
  } kCases[] = {
      {"HTTP", "GET / HTTP/1.1\r\n", "frame: bad magic"},
      {"bad magic at once", "X", "frame: bad magic"},
      {"no DSN", frameHeader(0, 5), "frame: DSN of 0 bytes (1 to 2048)"},
      {"DSN too long", frameHeader(2049, 5), "frame: DSN of 2049 bytes (1 to 2048)"},
      {"no envelope", frameHeader(3, 0), "frame: envelope of 0 bytes (1 to 2097152)"},
      {"giant envelope", frameHeader(3, 0xFFFFFFFF),
       "frame: envelope of 4294967295 bytes (1 to 2097152)"},
      {"bytes after it", frameOf("dsn", "env") + "more", "frame: 4 bytes after the envelope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    EXPECT_EQ(readInPieces(c.bytes, c.bytes.size(), reader), c.failure);
    // A failed reader stays failed.
    base::Result<std::string_view> again = reader.take("QPF1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.failure);
  }
}

TEST(FrameReader, HoldsNothingOfTheEnvelope) {
  FrameReader reader;
  const std::string header = frameHeader(3, 1000000) + "dsn";
  ASSERT_TRUE(reader.take(header));
  const std::string piece(65536, 'x');
  base::Result<std::string_view> part = reader.take(piece);
  ASSERT_TRUE(part);
  // The piece itself is handed back, not a copy.
  EXPECT_EQ(part->data(), piece.data());
  EXPECT_EQ(reader.state(), FrameReader::State::kEnvelope);
}

// A forwarder of the test's own: takes one connection, reads a whole frame
// and answers `answer`.
class OneShotForwarder {
 public:
  explicit OneShotForwarder(std::string answer) : answer_(std::move(answer)) {
    char pattern[] = "/tmp/quillpost-handover-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/socket";
    listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_.get(), 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotForwarder() {
    thread_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& received() const { return received_; }

 private:
  void serve() {
    base::UniqueFd connection(::accept(listening_.get(), nullptr, nullptr));
    FrameReader reader;
    char buffer[4096];
    while (reader.state() != FrameReader::State::kDone) {
      const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      base::Result<std::string_view> part =
          reader.take(std::string_view(buffer, static_cast<std::size_t>(got)));
      if (!part) return;
      received_ += *part;
    }
    [[maybe_unused]] const ssize_t written =
        ::write(connection.get(), answer_.data(), answer_.size());
  }

  std::string answer_;
  std::string dir_;
  std::string path_;
  base::UniqueFd listening_;
  std::string received_;  // written by the thread until it is joined
  std::thread thread_;
};

TEST(HandOver, SucceedsOnlyOnOk) {
  const struct {
    const char* answer;
    std::string failure;  // "" for success
  } kCases[] = {
      {"OK\n", ""},
      {"NO full\n", ": the forwarder refused the envelope: full"},
      {"NO dsn\n", ": the forwarder refused the envelope: dsn"},
      {"OK", ": unreadable answer"},
      {"", ": unreadable answer"},
      {"YES\n", ": unreadable answer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    std::string failure;
    std::string path;
    {
      OneShotForwarder forwarder(c.answer);
      path = forwarder.path();
      base::Result<void> taken =
          handOver(forwarder.path(), kDsn, "envelope bytes\n", std::chrono::seconds(5));
      if (!taken) failure = taken.error().message();
    }
    EXPECT_EQ(failure, c.failure.empty() ? "" : "hand over to " + path + c.failure);
  }
}

TEST(HandOver, FailsWithoutASocket) {
  base::Result<void> taken =
      handOver("/nonexistent/forwarder.socket", kDsn, "x", std::chrono::seconds(1));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "connect /nonexistent/forwarder.socket: no such file or directory");
}

TEST(HandOver, SendsNothingOverItsBounds) {
  const std::string big(kMaxHandoverEnvelopeBytes + 1, 'x');
  base::Result<void> taken = handOver("/nonexistent/s", kDsn, big, std::chrono::seconds(1));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "hand over to /nonexistent/s: frame too large");
}

TEST(AnswerLine, IsOneLinePerAnswer) {
  EXPECT_EQ(answerLine(HandoverAnswer::kAccepted), "OK\n");
  EXPECT_EQ(answerLine(HandoverAnswer::kRefusedDsn), "NO dsn\n");
  EXPECT_EQ(answerLine(HandoverAnswer::kRefusedFull), "NO full\n");
  EXPECT_EQ(answerLine(HandoverAnswer::kRefusedFrame), "NO frame\n");
  EXPECT_EQ(answerLine(HandoverAnswer::kRefusedStorage), "NO storage\n");
}

}  // namespace
}  // namespace transport
