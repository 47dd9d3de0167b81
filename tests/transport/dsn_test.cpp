#include "transport/dsn.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace transport {
namespace {

TEST(ParseDsn, FailsWithTheFirstReasonThatApplies) {
  const struct {
    std::string dsn;
    std::string error;
  } kCases[] = {
      {"https://k:s@h/1\n",
       "[Sentry] DsnParseError: invalid url: parse \"https://k:xxxxx@h/1\\n\": invalid control "
       "character in URL"},
      {"https://k@h w/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h w/1\": invalid character \" \" in "
       "URL"},
      {"://k@h/1",
       "[Sentry] DsnParseError: invalid url: parse \"://k@h/1\": missing protocol scheme"},
      {"1http://k@h/1",
       "[Sentry] DsnParseError: invalid url: parse \"1http://k@h/1\": first path segment in URL "
       "cannot contain colon"},
      {"https://k@h/%zz",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h/%zz\": invalid URL escape "
       "\"%zz\""},
      {"https://k@h/1%",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h/1%\": invalid URL escape \"%\""},
      {"https://k@h/1<",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h/1<\": invalid character \"<\" in "
       "path"},
      {"https://k@h/1?a=\"",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h/1?a=\\\"\": invalid character "
       "\"\\\"\" in query"},
      {"https://k@h\xff/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h\\xff/1\": invalid character "
       "\"\\xff\" in host name"},
      {"https://k@h%41/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@h%41/1\": invalid character \"%\" "
       "in host name"},
      {"https://k@[::1/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@[::1/1\": missing \"]\" in host"},
      {"https://k@[::g]/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@[::g]/1\": invalid IPv6 address "
       "\"[::g]\""},
      {"https://k@[::1]x/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k@[::1]x/1\": invalid character \"x\" "
       "after host"},
      {"https://k:s%zz@h/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k:xxxxx@h/1\": invalid URL escape in "
       "user information"},
      {"https://k:s<@h/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k:xxxxx@h/1\": invalid character in "
       "user information"},
      {"https://k%0d%0a:s@h/1",
       "[Sentry] DsnParseError: invalid url: parse \"https://k%0d%0a:xxxxx@h/1\": invalid control "
       "character in user information"},
      {"http:k:s@h/1<",
       "[Sentry] DsnParseError: invalid url: parse \"http:xxxxx@h/1<\": invalid character \"<\" in "
       "path"},
      {"ftp://k@h/1", "[Sentry] DsnParseError: invalid scheme"},
      {"//k@h/1", "[Sentry] DsnParseError: invalid scheme"},
      {"", "[Sentry] DsnParseError: invalid scheme"},
      {"sentry", "[Sentry] DsnParseError: invalid scheme"},
      {"https://h/1", "[Sentry] DsnParseError: empty username"},
      {"https://:s@h/1", "[Sentry] DsnParseError: empty username"},
      {"https:k:s@h/1", "[Sentry] DsnParseError: empty username"},
      {"https://k@/1", "[Sentry] DsnParseError: empty host"},
      {"https://k@:80/1", "[Sentry] DsnParseError: empty host"},
      {"https://k@h:abc/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:-1/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:0/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:65536/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:99999999999999999999999/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:1:2/1", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h:80:/", "[Sentry] DsnParseError: invalid port"},
      {"https://k@h", "[Sentry] DsnParseError: empty project id"},
      {"https://k@h/", "[Sentry] DsnParseError: empty project id"},
      {"https://k@h/1/", "[Sentry] DsnParseError: empty project id"},
      {"https://k@h?x=1", "[Sentry] DsnParseError: empty project id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = parseDsn(c.dsn);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().message(), c.error);
    EXPECT_EQ(dsn.error().type(), "reporting::DsnParseError");
  }
}

TEST(ParseDsn, TakesTheDsnApart) {
  const struct {
    std::string dsn;
    std::string publicKey, secretKey, host;
    int port;
    std::string pathPrefix, projectId, envelopeUrl;
  } kCases[] = {
      {"https://pub@o1.ingest.sentry.io/42", "pub", "", "o1.ingest.sentry.io", 443, "", "42",
       "https://o1.ingest.sentry.io/api/42/envelope/"},
      {"http://pub:sec@127.0.0.1:9000/7", "pub", "sec", "127.0.0.1", 9000, "", "7",
       "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://pub@h:443/1", "pub", "", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"http://pub@h:80/1", "pub", "", "h", 80, "", "1", "http://h/api/1/envelope/"},
      {"https://pub@h:80/1", "pub", "", "h", 80, "", "1", "https://h:80/api/1/envelope/"},
      {"http://pub@h:443/1", "pub", "", "h", 443, "", "1", "http://h:443/api/1/envelope/"},
      {"https://pub@h:/1", "pub", "", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"https://pub@h:00443/1", "pub", "", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"https://pub@h/sentry/1", "pub", "", "h", 443, "/sentry", "1",
       "https://h/sentry/api/1/envelope/"},
      {"http://pub@h:8080/a/b/c/99", "pub", "", "h", 8080, "/a/b/c", "99",
       "http://h:8080/a/b/c/api/99/envelope/"},
      {"HTTPS://pub@h/1?x=1#frag", "pub", "", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"http://pub@[::1]:9/1", "pub", "", "::1", 9, "", "1", "http://[::1]:9/api/1/envelope/"},
      {"https://p%41b:s%40c@h/1", "pAb", "s@c", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"https://pub:s@c@h/1", "pub", "s@c", "h", 443, "", "1", "https://h/api/1/envelope/"},
      {"https://pub:@h/1", "pub", "", "h", 443, "", "1", "https://h/api/1/envelope/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = parseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
    EXPECT_EQ(dsn->text, c.dsn);
    EXPECT_EQ(dsn->publicKey, c.publicKey);
    EXPECT_EQ(dsn->secretKey, c.secretKey);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->pathPrefix, c.pathPrefix);
    EXPECT_EQ(dsn->projectId, c.projectId);
    EXPECT_EQ(dsn->envelopeUrl(), c.envelopeUrl);
  }
}

TEST(DsnAuthHeader, CarriesTheSecretOnlyWhenPresent) {
  const struct {
    std::string dsn;
    std::string header;
  } kCases[] = {
      {"https://pub@h/1", "Sentry sentry_version=7, sentry_client=me/1.2, sentry_key=pub"},
      {"https://pub:sec@h/1",
       "Sentry sentry_version=7, sentry_client=me/1.2, sentry_key=pub, sentry_secret=sec"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = parseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value());
    EXPECT_EQ(dsn->authHeader("me", "1.2"), c.header);
  }
}

// Whatever the bytes, parsing ends, and a secret between ":" and "@" never
// reaches the failure text.
TEST(ParseDsn, NeverShowsTheSecretForArbitraryInput) {
  const std::string kSecret = "S3CRETS3CRET";
  std::mt19937 random(7);
  static constexpr char kAlphabetBytes[] = "aZ09:/@[]%?#. -_~!$&'()*+,;=<>\"\\\x01\x7f\xc3\xff";
  const std::string kAlphabet(kAlphabetBytes, sizeof kAlphabetBytes - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string noise;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) noise += kAlphabet[random() % kAlphabet.size()];
    std::string dsn;
    switch (round % 4) {
      case 0:
        dsn = "https://k:" + kSecret + "@" + noise + "/1";
        break;
      case 1:
        dsn = "https://k" + noise + ":" + kSecret + "@h/1";
        break;
      case 2:
        dsn = noise + "://k:" + kSecret + noise + "@h:" + noise;
        break;
      default:
        dsn = "http:k:" + kSecret + "@" + noise;
        break;
    }
    SCOPED_TRACE(dsn);
    const auto parsed = parseDsn(dsn);
    if (!parsed) {
      ASSERT_EQ(parsed.error().message().find(kSecret), std::string::npos);
    }
  }
  EXPECT_FALSE(parseDsn(std::string(1 << 20, 'a')).has_value());
  EXPECT_FALSE(parseDsn(std::string("https://k@h/\0", 13)).has_value());
}

}  // namespace
}  // namespace transport
