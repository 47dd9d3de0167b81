#include "transport/curl.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <utility>

#include "base/text.hpp"

namespace transport {
namespace {

// The few libcurl functions the sender calls, found with dlsym.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  void (*easyCleanup)(CURL* handle);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
  curl_version_info_data* (*versionInfo)(CURLversion age);
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// OpenSSL's OPENSSL_INIT_NO_ATEXIT (openssl/crypto.h, OpenSSL 1.1.1 and 3).
constexpr std::uint64_t kOpensslInitNoAtexit = 0x00080000;

// Loads and initialises libcurl once per process; nullptr when that fails.
// Neither the library nor the returned table is ever released: the process
// exits without waiting for a request in flight, which may still use them.
const CurlApi* loadCurl() {
  static const CurlApi* const api = []() -> const CurlApi* {
    void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto* table = new CurlApi{};
    if (!bind(library, "curl_global_init", table->globalInit) ||
        !bind(library, "curl_easy_init", table->easyInit) ||
        !bind(library, "curl_easy_setopt", table->easySetopt) ||
        !bind(library, "curl_easy_perform", table->easyPerform) ||
        !bind(library, "curl_easy_cleanup", table->easyCleanup) ||
        !bind(library, "curl_easy_strerror", table->easyStrerror) ||
        !bind(library, "curl_slist_append", table->slistAppend) ||
        !bind(library, "curl_slist_free_all", table->slistFreeAll) ||
        !bind(library, "curl_version_info", table->versionInfo)) {
      delete table;
      return nullptr;
    }
    // OpenSSL would otherwise free its state from an atexit handler, under the
    // feet of a request still in flight when the run exits after its flush.
    // This must come before libcurl initialises OpenSSL, and is skipped when
    // libcurl uses another TLS library.
    using InitCrypto = int (*)(std::uint64_t, const void*);
    InitCrypto initCrypto = nullptr;
    if (bind(library, "OPENSSL_init_crypto", initCrypto)) initCrypto(kOpensslInitNoAtexit, nullptr);
    // The flags choose nothing that costs: since libcurl 7.57.0 the TLS
    // library is set up whatever they say, so a plain HTTP DSN gains nothing
    // from leaving CURL_GLOBAL_SSL out.
    if (table->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      delete table;
      return nullptr;
    }
    return table;
  }();
  return api;
}

// Whether libcurl was built with a directory of hashed root certificates
// (Debian's: /etc/ssl/certs, kept by ca-certificates) and it is there.
bool hasBuiltInCaDirectory(const CurlApi& api) {
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->capath == nullptr) return false;
  struct stat status {};
  return ::stat(info->capath, &status) == 0 && S_ISDIR(status.st_mode);
}

// Sizes past which an answer is not read further.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxKeptHeader = 16 * 1024;

// What the callbacks learn of one answer.
struct Exchange {
  int status = 0;
  bool headersComplete = false;
  std::optional<std::string> sentryRateLimits;
  std::optional<std::string> retryAfter;
  size_t bodyBytes = 0;
};

// `text` without blanks at its front, nor blanks and line ends at its back.
std::string_view trimHeaderLine(std::string_view text) {
  while (!text.empty() && base::isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() &&
         (base::isBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void keep(std::optional<std::string>& slot, std::string_view value) {
  if (!slot) {
    slot = std::string(value.substr(0, kMaxKeptHeader));
  } else if (slot->size() + value.size() + 2 <= kMaxKeptHeader) {
    // A repeated header is one list, as HTTP joins fields of the same name.
    *slot += ", ";
    *slot += value;
  }
}

// Called by libcurl with each header line of the answer, status line included;
// an interim (1xx) answer starts over with the next status line.
size_t readHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  const size_t length = size * count;
  const std::string_view line = trimHeaderLine(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    *exchange = Exchange{};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (!base::isAsciiDigit(line[i])) return length;
        status = status * 10 + (line[i] - '0');
      }
      exchange->status = status;
    }
  } else if (line.empty()) {
    if (exchange->status >= 200) exchange->headersComplete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimHeaderLine(line.substr(colon + 1));
    if (base::equalsIgnoringAsciiCase(name, "X-Sentry-Rate-Limits")) {
      keep(exchange->sentryRateLimits, value);
    }
    if (base::equalsIgnoringAsciiCase(name, "Retry-After")) keep(exchange->retryAfter, value);
  }
  return length;
}

// libcurl's header callback: no exception may pass through libcurl's C code,
// so running out of memory keeping a header ends the transfer instead (a
// return value other than the length does).
size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  try {
    return readHeaderLine(data, size, count, context);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Called by libcurl with pieces of the answer's body: counted and dropped; a
// long body ends the transfer (returning less than given makes libcurl stop).
size_t onBody(char*, size_t size, size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  exchange->bodyBytes += size * count;
  return exchange->bodyBytes > kMaxBody ? 0 : size * count;
}

class CurlSender final : public HttpSender {
 public:
  explicit CurlSender(CurlSettings settings) : settings_(std::move(settings)) {}
  ~CurlSender() override {
    if (handle_ != nullptr) loadCurl()->easyCleanup(handle_);
  }

  base::Result<HttpAnswer> post(const HttpRequest& request) override {
    const CurlApi* api = loadCurl();
    if (api == nullptr) return std::unexpected(base::Failure("libcurl: could not be loaded"));
    if (handle_ == nullptr && !openHandle(*api)) {
      return std::unexpected(base::Failure("libcurl: could not create a handle"));
    }

    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers)
      headers = api->slistAppend(headers, header.c_str());
    // No "Expect: 100-continue" round trip before the body.
    headers = api->slistAppend(headers, "Expect:");

    Exchange exchange;
    errorText_[0] = '\0';
    api->easySetopt(handle_, CURLOPT_URL, request.url.c_str());
    api->easySetopt(handle_, CURLOPT_HTTPHEADER, headers);
    api->easySetopt(handle_, CURLOPT_POSTFIELDS, request.body.data());
    api->easySetopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(request.body.size()));
    api->easySetopt(handle_, CURLOPT_HEADERDATA, &exchange);
    api->easySetopt(handle_, CURLOPT_WRITEDATA, &exchange);
    const CURLcode code = api->easyPerform(handle_);
    api->easySetopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    api->slistFreeAll(headers);

    // A body cut short after a complete header block still is an answer.
    if (exchange.headersComplete) {
      return HttpAnswer{exchange.status, std::move(exchange.sentryRateLimits),
                        std::move(exchange.retryAfter)};
    }
    std::string text = "libcurl: ";
    text += errorText_[0] != '\0' ? errorText_ : api->easyStrerror(code);
    return std::unexpected(base::Failure(std::move(text)));
  }

 private:
  bool openHandle(const CurlApi& api) {
    handle_ = api.easyInit();
    if (handle_ == nullptr) return false;
    const auto set = [&](CURLoption option, auto value) { api.easySetopt(handle_, option, value); };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    // Always set, so that libcurl never reads the proxy variables itself: ""
    // means no proxy, and an empty no-proxy list leaves the choice to us.
    set(CURLOPT_PROXY, settings_.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) {
      set(CURLOPT_CAINFO, settings_.caFile.c_str());
      set(CURLOPT_PROXY_CAINFO, settings_.caFile.c_str());
    }
    if (!settings_.caDir.empty()) {
      set(CURLOPT_CAPATH, settings_.caDir.c_str());
      set(CURLOPT_PROXY_CAPATH, settings_.caDir.c_str());
    }
    if (settings_.caFile.empty() && settings_.caDir.empty() && hasBuiltInCaDirectory(api)) {
      // The system's roots, looked up in that directory one issuer at a time.
      // libcurl would also read its bundle file, which holds the same roots:
      // parsing all of them (some 145) cost each HTTPS run 25 to 70 ms.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    return true;
  }

  const CurlSettings settings_;
  CURL* handle_ = nullptr;  // made on the first request, kept for the next
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<HttpSender> makeCurlSender(CurlSettings settings) {
  return std::make_unique<CurlSender>(std::move(settings));
}

}  // namespace transport
