// makeHttpTransport: the delivery to the service, wired from the real parts
// (the libcurl sender, the environment's proxy and trust settings, the clock).
#include <cstdlib>

#include "reporting/curl.hpp"
#include "reporting/proxy.hpp"
#include "reporting/transport.hpp"
#include "reporting/worker.hpp"

namespace reporting {
namespace {

std::optional<std::string> readEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(DeliveryWorker* worker) : worker_(worker) {}
  void send(nlohmann::json event) override { worker_->submit(std::move(event)); }
  bool flush(std::chrono::milliseconds timeout) override { return worker_->flush(timeout); }

 private:
  // Never deleted, not even with this transport: the worker's thread may be
  // inside a request when the process exits, and must find everything it
  // uses still there.
  DeliveryWorker* const worker_;
};

}  // namespace

CurlSettings curlSettingsFromEnvironment(const Dsn& dsn, const EnvironmentReader& environment) {
  CurlSettings settings;
  settings.proxy = proxyFor(dsn.scheme, dsn.host, dsn.port, environment);
  // As with OpenSSL's own tools: each variable, when set, replaces that one
  // source of trusted roots; the other stays the system's.
  settings.caFile = environment("SSL_CERT_FILE").value_or("");
  settings.caDir = environment("SSL_CERT_DIR").value_or("");
  return settings;
}

std::unique_ptr<Transport> makeHttpTransport(const Dsn& dsn) {
  auto* worker = new DeliveryWorker(dsn, makeCurlSender(curlSettingsFromEnvironment(dsn, readEnvironment)));
  return std::make_unique<HttpTransport>(worker);
}

}  // namespace reporting
