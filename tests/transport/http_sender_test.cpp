// The libcurl sender against a loopback server that answers with canned bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/curl.hpp"

namespace transport {
namespace {

// What the server does once it has read a request.
struct Reply {
  std::string head;      // bytes written first (status line and headers)
  size_t bodyBytes = 0;  // then this many body bytes, streamed
  bool hang = false;     // then stay silent until the server stops
  bool reset = false;    // or instead of all that, reset the connection
};

// Accepts connections on 127.0.0.1, reads one request from each, answers
// with the reply, and keeps what it read.
class LoopbackServer {
 public:
  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t bodyBytesWritten() const { return bodyBytesWritten_; }
  // Waits, at most 10 seconds, until the server has finished an answer.
  bool waitUntilAnswered() {
    for (int i = 0; i < 1000 && answered_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return answered_ > 0;
  }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0;
  }

  void serve() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      close(connection);
      ++answered_;
    }
  }

  void answer(int connection) {
    std::string request;
    char buffer[65536];
    size_t wanted = std::string::npos;
    while (!stopping_ && (wanted == std::string::npos || request.size() < wanted)) {
      if (!readable(connection)) continue;
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        wanted = end + 4 + (at < end ? std::strtoul(request.c_str() + at + 16, nullptr, 10) : 0);
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (reply_.reset) {
      linger hard{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    send(connection, reply_.head.data(), reply_.head.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'x');
    while (bodyBytesWritten_ < reply_.bodyBytes && !stopping_) {
      const size_t size = std::min(chunk.size(), reply_.bodyBytes - bodyBytesWritten_);
      const ssize_t n = send(connection, chunk.data(), size, MSG_NOSIGNAL);
      if (n <= 0) break;
      bodyBytesWritten_ += static_cast<size_t>(n);
    }
    while (reply_.hang && !stopping_) readable(connection);
  }

  const Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<size_t> bodyBytesWritten_ = 0;
  std::atomic<int> answered_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

HttpRequest requestTo(int port, const std::string& host = "127.0.0.1") {
  return HttpRequest{"http://" + host + ":" + std::to_string(port) + "/api/1/envelope/",
                     {"Content-Type: application/x-sentry-envelope",
                      "X-Sentry-Auth: Sentry sentry_key=k", "User-Agent: q/1"},
                     "{}\n{\"type\":\"event\",\"length\":2}\n{}\n"};
}

TEST(CurlSender, ReadsStatusAndRateLimitHeaders) {
  const struct {
    const char* name;
    Reply reply;
    int status;
    std::optional<std::string> sentryRateLimits;
    std::optional<std::string> retryAfter;
  } kCases[] = {
      {"200 with a body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"id\":\"1\"}\n"},
       200,
       {},
       {}},
      {"429 with both headers",
       {"HTTP/1.1 429 Too Many Requests\r\nretry-after: 30\r\nX-Sentry-Rate-Limits: "
        "60:error:key\r\n"
        "Content-Length: 0\r\n\r\n"},
       429,
       "60:error:key",
       "30"},
      {"an interim answer first",
       {"HTTP/1.1 100 Continue\r\nRetry-After: 1\r\n\r\nHTTP/1.1 500 Oops\r\nContent-Length: "
        "0\r\n\r\n"},
       500,
       {},
       {}},
      {"a repeated header is one list",
       {"HTTP/1.1 200 OK\r\nX-Sentry-Rate-Limits: 1:a\r\nX-SENTRY-RATE-LIMITS:  2:b "
        "\r\nContent-Length: 0\r\n\r\n"},
       200,
       "1:a, 2:b",
       {}},
      {"a redirect is not followed",
       {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: "
        "0\r\n\r\n"},
       302,
       {},
       {}},
      {"an answer without length, ended by the close",
       {"HTTP/1.0 200 OK\r\n\r\nbody"},
       200,
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply);
    const auto sender = makeCurlSender({});
    const base::Result<HttpAnswer> answer = sender->post(requestTo(server.port()));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->sentryRateLimits, c.sentryRateLimits);
    EXPECT_EQ(answer->retryAfter, c.retryAfter);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(CurlSender, SendsThePostAsGiven) {
  LoopbackServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const auto sender = makeCurlSender({});
  ASSERT_TRUE(sender->post(requestTo(server.port())).has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n")) << request;
  for (const char* header : {"\r\nContent-Type: application/x-sentry-envelope\r\n",
                             "\r\nX-Sentry-Auth: Sentry sentry_key=k\r\n",
                             "\r\nUser-Agent: q/1\r\n", "\r\nContent-Length: 34\r\n"}) {
    EXPECT_NE(request.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{}\n{\"type\":\"event\",\"length\":2}\n{}\n"));
}

TEST(CurlSender, StopsReadingALongBody) {
  LoopbackServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 1u << 30});
  const auto sender = makeCurlSender({});
  const base::Result<HttpAnswer> answer = sender->post(requestTo(server.port()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The server stops when it finds the connection closed; socket buffers
  // hold a few megabytes at most.
  ASSERT_TRUE(server.waitUntilAnswered());
  EXPECT_LT(server.bodyBytesWritten(), 64u << 20);
}

TEST(CurlSender, FailsWithoutACompleteAnswer) {
  const struct {
    const char* name;
    Reply reply;
  } kCases[] = {
      {"no status line", {"garbage\r\n\r\n"}},
      {"a reset", {"", 0, false, true}},
      {"headers cut off", {"HTTP/1.1 429 Too Many\r\nRetry-After: 5\r\n"}},
      {"a silent server", {"", 0, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply);
    CurlSettings settings;
    settings.timeout = std::chrono::milliseconds(500);
    const auto sender = makeCurlSender(settings);
    const base::Result<HttpAnswer> answer = sender->post(requestTo(server.port()));
    ASSERT_FALSE(answer.has_value()) << answer->status;
    EXPECT_TRUE(answer.error().message().starts_with("libcurl: ")) << answer.error().message();
  }
}

TEST(CurlSender, UsesOnlyTheProxyItIsGiven) {
  LoopbackServer proxy({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  LoopbackServer direct({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  // libcurl would follow these on its own; the sender must not.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "*", 1);

  CurlSettings viaProxy;
  viaProxy.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(makeCurlSender(viaProxy)->post(requestTo(7, "sentry.invalid")).has_value());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(
      proxy.requests()[0].starts_with("POST http://sentry.invalid:7/api/1/envelope/ HTTP/1.1\r\n"));

  ASSERT_TRUE(makeCurlSender({})->post(requestTo(direct.port())).has_value());
  EXPECT_EQ(direct.requests().size(), 1u);
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST(CurlSender, KeepsTheConnectionForTheNextRequest) {
  LoopbackServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const auto sender = makeCurlSender({});
  ASSERT_TRUE(sender->post(requestTo(server.port())).has_value());
  // The server answers one request per connection and then closes it; the
  // sender notices and opens another.
  ASSERT_TRUE(sender->post(requestTo(server.port())).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace transport
