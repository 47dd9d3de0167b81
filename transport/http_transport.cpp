#include "transport/http_transport.hpp"

#include "transport/proxy.hpp"
#include "transport/worker.hpp"

namespace transport {
namespace {

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(SendWorker* worker) : worker_(worker) {}
  void send(Envelope envelope) override { worker_->submit(std::move(envelope)); }
  bool flush(std::chrono::milliseconds timeout) override { return worker_->flush(timeout); }
  bool wasAccepted(const std::string& eventId) override { return worker_->wasAccepted(eventId); }

 private:
  // Never deleted, not even with this transport: the worker's thread may be
  // inside a request when the process exits, and must find everything it
  // uses still there.
  SendWorker* const worker_;
};

}  // namespace

CurlSettings curlSettingsFromEnvironment(const Dsn& dsn, const base::Environment& environment) {
  CurlSettings settings;
  settings.proxy = proxyFor(dsn.scheme, dsn.host, dsn.port, environment);
  // As with OpenSSL's own tools: each variable, when set, replaces that one
  // source of trusted roots; the other stays the system's.
  if (const auto file = environment.find("SSL_CERT_FILE"); file != environment.end()) {
    settings.caFile = file->second;
  }
  if (const auto dir = environment.find("SSL_CERT_DIR"); dir != environment.end()) {
    settings.caDir = dir->second;
  }
  return settings;
}

std::unique_ptr<Transport> makeHttpTransport(const Dsn& dsn, const base::Host& host) {
  auto* worker = new SendWorker(
      dsn, makeCurlSender(curlSettingsFromEnvironment(dsn, host.environment)), host.clock);
  return std::make_unique<HttpTransport>(worker);
}

}  // namespace transport
