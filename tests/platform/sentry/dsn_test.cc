#include "platform/sentry/dsn.h"

#include <gtest/gtest.h>

namespace platform::sentry {
namespace {

struct Accepted {
  const char* dsn;
  const char* key;
  const char* url;
};

TEST(SentryDsnTest, AcceptsAndBuildsTheEnvelopeUrl) {
  const Accepted cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/8", "0123456789abcdef0123456789abcdef",
       "https://o1.ingest.example.com/api/8/envelope/"},
      {"http://key@localhost:9000/42", "key", "http://localhost:9000/api/42/envelope/"},
      // Segments before the last one are a prefix of the API path.
      {"http://key@host/base/sub/42", "key", "http://host/base/sub/api/42/envelope/"},
      // Old style: the secret is not the key.
      {"https://key:secret@host/8", "key", "https://host/api/8/envelope/"},
      {"https://key@host/8?timeout=5#part", "key", "https://host/api/8/envelope/"},
      {"https://key@host/8#frag/ment", "key", "https://host/api/8/envelope/"},
      {"HTTPS://key@host/8", "key", "https://host/api/8/envelope/"},
      {"http://key@[::1]:8080/3", "key", "http://[::1]:8080/api/3/envelope/"},
      {"http://key@[::1]/3", "key", "http://[::1]/api/3/envelope/"},
      // An empty port stands for the scheme's own.
      {"https://key@host:/8", "key", "https://host/api/8/envelope/"},
      {"https://user@name@host/8", "user@name", "https://host/api/8/envelope/"},
      // The whole range of ports, leading zeros allowed.
      {"http://key@host:1/8", "key", "http://host:1/api/8/envelope/"},
      {"http://key@host:65535/8", "key", "http://host:65535/api/8/envelope/"},
      {"http://key@host:000065535/8", "key", "http://host:000065535/api/8/envelope/"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url);
  }
}

struct Refused {
  const char* dsn;
  const char* reason;
};

TEST(SentryDsnTest, RefusesWithAReasonThatRepeatsNothingOfTheDsn) {
  const Refused cases[] = {
      {"pubk9 svc9.example/77", "invalid DSN: it is not a URL"},
      {"pubk9@svc9.example/77", "invalid DSN: it is not a URL"},
      {"://pubk9@svc9.example/77", "invalid DSN: it is not a URL"},
      {"7https://pubk9@svc9.example/77", "invalid DSN: it is not a URL"},
      {"https://pubk9@svc9.example/%zz/77", "invalid DSN: it is not a URL"},
      {"https://pubk9@svc9.example/77%4", "invalid DSN: it is not a URL"},
      {"https://pubk9@[::1/77", "invalid DSN: it is not a URL"},
      {"https://pubk9@[::1]x/77", "invalid DSN: it is not a URL"},
      {"https://pubk9@svc9.example/77\n", "invalid DSN: it is not a URL"},
      {"ftp://pubk9@svc9.example/77", "invalid DSN: the scheme is neither http nor https"},
      {"svc9:pubk9@svc9.example/77", "invalid DSN: the scheme is neither http nor https"},
      {"https://svc9.example/77", "invalid DSN: there is no public key"},
      {"https://:s3cr9t@svc9.example/77", "invalid DSN: there is no public key"},
      {"https:pubk9", "invalid DSN: there is no public key"},
      {"https://pubk9@/77", "invalid DSN: there is no host"},
      {"https://pubk9@:9000/77", "invalid DSN: there is no host"},
      {"https://pubk9:s3cr9t@[]/77", "invalid DSN: there is no host"},
      {"https://pubk9:s3cr9t@svc9.example:9x/77", "invalid DSN: the port is not a number"},
      {"https://pubk9@svc9.example:-1/77", "invalid DSN: the port is not a number"},
      // Ports no connection can use.
      {"https://pubk9@svc9.example:0/77", "invalid DSN: the port is not between 1 and 65535"},
      {"https://pubk9@svc9.example:00000/77", "invalid DSN: the port is not between 1 and 65535"},
      {"https://pubk9@svc9.example:65536/77", "invalid DSN: the port is not between 1 and 65535"},
      {"https://pubk9@[::1]:99999/77", "invalid DSN: the port is not between 1 and 65535"},
      {"https://pubk9@svc9.example:18446744073709551617/77", "invalid DSN: the port is not between 1 and 65535"},
      {"https://pubk9@svc9.example/77/", "invalid DSN: the last path segment, the project, is empty"},
      {"https://pubk9@svc9.example", "invalid DSN: the last path segment, the project, is empty"},
      {"https://pubk9@svc9.example?x=/77", "invalid DSN: the last path segment, the project, is empty"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn.has_value());
    const std::string& reason = dsn.error().Message();
    EXPECT_EQ(reason, c.reason);
    for (const char* part : {"pubk9", "s3cr9t", "svc9", "77", "example"}) {
      EXPECT_EQ(reason.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace platform::sentry
