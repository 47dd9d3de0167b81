// The HTTP sender over libcurl, which is loaded at run time (dlopen of
// "libcurl.so.4") on the first request, not at program start: linking it would
// cost every run its start-up time, and most runs send nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transport/http.hpp"

namespace transport {

// Everything a request needs beyond the request itself; decided once, by the
// program, from the environment.
struct CurlSettings {
  std::string proxy;   // the proxy URL, or "" for a direct connection
  std::string caFile;  // trusted roots in one file (SSL_CERT_FILE), or "" for the system's
  std::string caDir;   // trusted roots in a hashed directory (SSL_CERT_DIR), or ""
  std::chrono::milliseconds timeout{30000};  // for the whole request
};

// A sender that posts through libcurl: TLS verified against the trusted roots
// (the system's are looked up in libcurl's hashed certificate directory, not
// read from its bundle file, when that directory exists), no redirects
// followed, no signals, nothing printed, libcurl's own reading of proxy
// variables off, the answer's body discarded (and the transfer cut off
// past 64 KiB of it). One connection is kept for the next request. Not
// thread-safe: one thread posts. When libcurl cannot be loaded or
// initialised, every post fails with "libcurl: could not be loaded".
std::unique_ptr<HttpSender> makeCurlSender(CurlSettings settings);

}  // namespace transport
