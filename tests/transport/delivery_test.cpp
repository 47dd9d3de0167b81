#include "transport/delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport {
namespace {

// A direct transport that keeps what it is sent.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::vector<Envelope>* sent) : sent_(sent) {}
  void send(Envelope envelope) override { sent_->push_back(std::move(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }

 private:
  std::vector<Envelope>* sent_;
};

Envelope eventEnvelope(const std::string& id) {
  return Envelope{.header = {{"event_id", id}},
                  .items = {{.type = "event", .category = "error", .payload = {{"a", 1}}}}};
}

TEST(DeliveryModeNamed, NamesTheThreeModes) {
  const struct {
    const char* text;
    std::optional<DeliveryMode> mode;
  } kCases[] = {
      {"", DeliveryMode::kAuto},
      {"auto", DeliveryMode::kAuto},
      {"direct", DeliveryMode::kDirect},
      {"forwarder", DeliveryMode::kForwarder},
      {"Auto", std::nullopt},
      {"relay", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deliveryModeNamed(c.text), c.mode);
  }
}

TEST(ForwardingTransport, SendsDirectlyWhenTheHandOverFails) {
  const struct {
    DeliveryMode mode;
    std::size_t reported;
  } kCases[] = {{DeliveryMode::kAuto, 0}, {DeliveryMode::kForwarder, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::vector<Envelope> sent;
    std::vector<std::string> reported;
    int made = 0;
    const base::Result<Dsn> dsn = parseDsn("http://pub@127.0.0.1:9/1");
    ASSERT_TRUE(dsn);
    std::unique_ptr<Transport> transport = makeForwardingTransport(
        *dsn, [] { return absl::UnixEpoch(); },
        {.mode = c.mode,
         .socketPath = "/nonexistent/forwarder.socket",
         .onHandoverFailure =
             [&](const base::Failure& failure) { reported.push_back(failure.message()); }},
        [&]() -> std::unique_ptr<Transport> {
          ++made;
          return std::make_unique<RecordingTransport>(&sent);
        });
    transport->send(eventEnvelope("a"));
    transport->send(eventEnvelope("b"));
    EXPECT_TRUE(transport->flush(std::chrono::milliseconds(10)));
    // One direct transport, every envelope through it, in order, after one
    // failed hand-over, reported once in mode forwarder.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header["event_id"], "a");
    EXPECT_EQ(sent[1].header["event_id"], "b");
    ASSERT_EQ(reported.size(), c.reported);
    if (c.reported > 0) {
      EXPECT_EQ(reported[0], "connect /nonexistent/forwarder.socket: no such file or directory");
    }
    EXPECT_FALSE(transport->wasAccepted("a"));
  }
}

TEST(ForwardingTransport, MakesNoDirectTransportBeforeItNeedsOne) {
  int made = 0;
  const base::Result<Dsn> dsn = parseDsn("http://pub@127.0.0.1:9/1");
  ASSERT_TRUE(dsn);
  std::unique_ptr<Transport> transport = makeForwardingTransport(
      *dsn, [] { return absl::UnixEpoch(); },
      {.mode = DeliveryMode::kAuto, .socketPath = "/nonexistent/s", .onHandoverFailure = {}},
      [&]() -> std::unique_ptr<Transport> {
        ++made;
        return nullptr;
      });
  EXPECT_TRUE(transport->flush(std::chrono::milliseconds(10)));
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace transport
