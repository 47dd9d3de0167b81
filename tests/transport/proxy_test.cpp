#include "transport/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/http_transport.hpp"

namespace transport {
namespace {

using base::Environment;

TEST(ProxyFor, ChoosesTheVariableOfTheScheme) {
  const struct {
    const char* name;
    Environment environment;
    const char* scheme;
    const char* proxy;
  } kCases[] = {
      {"nothing set", {}, "https", ""},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://p:1"}}, "https", "http://p:1"},
      {"https_proxy for https", {{"https_proxy", "http://p:2"}}, "https", "http://p:2"},
      {"lower case wins",
       {{"https_proxy", "http://lower"}, {"HTTPS_PROXY", "http://upper"}},
       "https",
       "http://lower"},
      {"an empty lower case falls back",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper"}},
       "https",
       "http://upper"},
      {"HTTP_PROXY is not for https",
       {{"HTTP_PROXY", "http://p"}, {"http_proxy", "http://p"}},
       "https",
       ""},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://p:3"}}, "http", "http://p:3"},
      {"http_proxy for http", {{"http_proxy", "p:4"}}, "http", "p:4"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "http://p"}}, "http", ""},
      {"ALL_PROXY is not read", {{"ALL_PROXY", "http://p"}, {"all_proxy", "http://p"}}, "http", ""},
      {"under CGI HTTP_PROXY is ignored",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p"}},
       "http",
       ""},
      {"under CGI http_proxy still counts",
       {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://p"}},
       "http",
       "http://p"},
      {"NO_PROXY bypasses",
       {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "sentry.example"}},
       "http",
       ""},
      {"no_proxy wins over NO_PROXY",
       {{"HTTP_PROXY", "http://p"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}},
       "http",
       "http://p"},
      {"an empty no_proxy falls back",
       {{"HTTP_PROXY", "http://p"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "http",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxyFor(c.scheme, "sentry.example", 443, c.environment), c.proxy);
  }
}

TEST(BypassesProxy, MatchesNamesAddressesRangesAndPorts) {
  const struct {
    const char* noProxy;
    const char* host;
    int port;
    bool bypass;
  } kCases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "EXAMPLE.com", 443, true},
      {"Example.COM", "sentry.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "a.example.com", 443, true},
      {"other, example.com ,x", "example.com", 443, true},
      {" , ,", "example.com", 443, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 443, false},
      {"example.com:x", "example.com", 443, false},
      {"127.0.0.1", "127.0.0.1", 9000, true},
      {"127.0.0.1", "127.0.0.2", 9000, false},
      {"127.0.0.1:9000", "127.0.0.1", 9000, true},
      {"127.0.0.1:9001", "127.0.0.1", 9000, false},
      {"127.0.0.0/8", "127.9.8.7", 80, true},
      {"10.0.0.0/8", "127.0.0.1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"127.0.0.1", "localhost", 80, false},
      {"localhost", "127.0.0.1", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]", "0:0::1", 80, true},
      {"[::1]:80", "::1", 80, true},
      {"[::1]:81", "::1", 80, false},
      {"fd00::/8", "fd12::5", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"fd00::/8", "10.0.0.1", 80, false},
      {"[::1", "::1", 80, false},
      {"*.", "example.com", 80, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(bypassesProxy(c.noProxy, c.host, c.port), c.bypass);
  }
}

// "." as an entry stripped its leading dot like ".example.com" and was left
// matching nothing, not even the host "." that a DSN may name.
TEST(BypassesProxy, AnEntryThatIsTheHostsOwnNameMatchesEvenADot) {
  const char* const kHosts[] = {".", "..", ".example", "example.", "~"};
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(bypassesProxy(host, host, 443));
    EXPECT_TRUE(bypassesProxy(std::string("other,") + host + ":443", host, 443));
    EXPECT_EQ(proxyFor("https", host, 443, {{"https_proxy", "http://p:1"}, {"no_proxy", host}}),
              "");
  }
}

TEST(CurlSettingsFromEnvironment, TakesProxyAndTrustedRoots) {
  const Environment environment = {{"http_proxy", "http://127.0.0.1:3128"},
                                   {"SSL_CERT_FILE", "/tmp/ca.pem"},
                                   {"SSL_CERT_DIR", "/tmp/certs"}};
  const auto dsn = parseDsn("http://k@127.0.0.1:9000/1");
  ASSERT_TRUE(dsn.has_value());
  const CurlSettings settings = curlSettingsFromEnvironment(*dsn, environment);
  EXPECT_EQ(settings.proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(settings.caFile, "/tmp/ca.pem");
  EXPECT_EQ(settings.caDir, "/tmp/certs");
  EXPECT_EQ(settings.timeout, std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace transport
