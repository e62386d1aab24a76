/*
 * Exercises the HTTP transport for events against a local StandIn server that records each request
 * it gets and can be told by its arguments to answer with a given status or header, hang, refuse
 * or close. Most tests build a transport through Sender, whose clock is a field the test moves
 * forward so rate limits can be checked without waiting. They then send events made by SomeEvent
 * and count the requests the server recorded. Libcurl is reached through a CurlApi table, so the
 * last test wraps three of its function pointers to refuse protocol restriction or report another
 * version, and checks that nothing is then sent.
 */
#include "platform/sentry/transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdarg>
#include <optional>

#include "platform/sentry/client.h"
#include "platform/sentry/curl_api.h"
#include "platform/sentry/event.h"
#include "standin.h"

namespace platform::sentry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a full event from an error carrying `message`, a fresh id, the current system time and
// one tag, so each call gives a distinct event that can be compared with what the server received.
nlohmann::json SomeEvent(const std::string& message) {
  EventParts parts;
  parts.event_id = NewEventId();
  parts.timestamp = SystemNow();
  parts.tags = {{"os", "rhel 9"}};
  return BuildEvent(Error::New(message), parts);
}

// A transport to the stand-in with a short time-out and a clock the test moves.
struct Sender {
  // The `now` lambda holds this object's address, so the transport reads the field at each call
  // and a test's `sender.now += ...` is seen by later sends; the Sender must therefore stay where
  // it is while its transport lives.
  explicit Sender(const sentrytest::StandIn& standin, milliseconds timeout = milliseconds(2000)) {
    HttpTransportOptions options;
    options.timeout = timeout;
    options.now = [this] { return now; };
    Result<Dsn> dsn = ParseDsn(standin.Dsn());
    EXPECT_TRUE(dsn.has_value());
    transport = NewHttpTransport(*dsn, options);
  }
  // A fixed starting instant; only how far the tests move it matters, since every limit is
  // measured from the first send.
  Time now = Time(seconds(1700000000));
  std::unique_ptr<Transport> transport;
};

// The DSN's path prefix and project id shape the request path: `/base/77?ignored=1` posts to
// `/base/api/77/envelope/`, with the query dropped. The auth header carries the SDK name and
// version and the public key. No `Expect` header is sent, so the body does not wait for a
// 100-continue answer.
TEST(SentryTransportTest, PostsOneEnvelopeWithTheServiceHeaders) {
  sentrytest::StandIn standin({});
  ASSERT_NE(standin.port(), 0);
  Result<Dsn> dsn = ParseDsn(standin.Dsn("pubkey42", "/base/77?ignored=1"));
  ASSERT_TRUE(dsn.has_value());
  const nlohmann::json event = SomeEvent("hello");
  // Send works synchronously here: the requests are read right after it returns, with no waiting.
  NewHttpTransport(*dsn, {.timeout = milliseconds(5000)})->Send(event);

  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/base/api/77/envelope/");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/x-sentry-envelope");
  EXPECT_EQ(r["headers"]["X-Sentry-Auth"],
            "Sentry sentry_version=7, sentry_client=" + SdkName() + "/" + SdkVersion() + ", sentry_key=pubkey42");
  EXPECT_FALSE(r["headers"].contains("Expect"));
  // EventOfEnvelope takes the event back out of the envelope body, so the comparison covers the
  // whole serialized event.
  EXPECT_EQ(sentrytest::EventOfEnvelope(r["body"]), event);
}

// A 500 answer sets no limit: the second event still makes a request.
TEST(SentryTransportTest, AnErrorAnswerDropsTheEventAndTheNextIsStillSent) {
  sentrytest::StandIn standin({"--status", "500"});
  ASSERT_NE(standin.port(), 0);
  Sender sender(standin);
  sender.transport->Send(SomeEvent("one"));
  sender.transport->Send(SomeEvent("two"));
  EXPECT_EQ(standin.Requests().size(), 2u);
}

// Each case starts a fresh server and transport and sends once to learn the limit, then sends
// again one second later. Where there is a limit, that send must make no request, and a send at
// exactly first + limit must go out. For 120 s: first at T, second at T+1 held back, third at
// T+1+119 = T+120 sent.
TEST(SentryTransportTest, AnnouncedLimitsStopRequestsUntilTheyEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<Duration> limit;  // nullopt: no limit
  };
  const Case cases[] = {
      {"429 with Retry-After", {"--status", "429", "--header", "Retry-After: 120"}, seconds(120)},
      {"429 without either header", {"--status", "429"}, seconds(60)},
      // Blanks and a stray carriage return are no limits: the 429 counts.
      {"429 with a blank X-Sentry-Rate-Limits", {"--status", "429", "--header", "X-Sentry-Rate-Limits:\r\t"},
       seconds(60)},
      {"429 with Retry-After after a tab", {"--status", "429", "--header", "Retry-After:\t120\t"}, seconds(120)},
      {"200 with X-Sentry-Rate-Limits for errors", {"--header", "X-Sentry-Rate-Limits: 30:error:key"}, seconds(30)},
      {"200 with X-Sentry-Rate-Limits for all", {"--header", "X-Sentry-Rate-Limits: 45::organization"}, seconds(45)},
      {"200 with X-Sentry-Rate-Limits for others", {"--header", "X-Sentry-Rate-Limits: 30:transaction:key"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sentrytest::StandIn standin(c.args);
    ASSERT_NE(standin.port(), 0);
    Sender sender(standin);
    sender.transport->Send(SomeEvent("first"));
    ASSERT_EQ(standin.Requests().size(), 1u);
    // One second later, well inside every limit, so a request here means the limit was ignored.
    sender.now += seconds(1);
    sender.transport->Send(SomeEvent("second"));
    // A limit for transactions only does not touch error events, so both sends reach the server.
    if (!c.limit) {
      EXPECT_EQ(standin.Requests().size(), 2u);
      continue;
    }
    EXPECT_EQ(standin.Requests().size(), 1u) << "a request was made during the limit";
    // Brings the clock to exactly first + limit; a request is expected at that instant, so an
    // N-second limit holds requests back for less than N seconds.
    sender.now += *c.limit - seconds(1);
    sender.transport->Send(SomeEvent("third"));
    EXPECT_EQ(standin.Requests().size(), 2u) << "no request after the limit ended";
  }
}

// With the server hanging, Send must return after roughly the 300 ms time-out. The hang leaves no
// limit behind, so the next Send makes a request too.
TEST(SentryTransportTest, AServiceThatNeverAnswersCostsOneTimeOut) {
  sentrytest::StandIn standin({"--behaviour", "hang"});
  ASSERT_NE(standin.port(), 0);
  Sender sender(standin, milliseconds(300));
  // The transport's clock is the faked field, so elapsed time is measured with the real monotonic
  // clock.
  const auto start = std::chrono::steady_clock::now();
  sender.transport->Send(SomeEvent("lost"));
  // Loose bound: only a missing time-out could take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(standin.Requests().size(), 1u);
  // No answer, no limit: the next report tries again.
  sender.transport->Send(SomeEvent("lost too"));
  EXPECT_EQ(standin.Requests().size(), 2u);
}

TEST(SentryTransportTest, RefusedConnectionsAreSilent) {
  sentrytest::StandIn standin({"--behaviour", "refuse"});
  ASSERT_NE(standin.port(), 0);
  Sender sender(standin);
  sender.transport->Send(SomeEvent("lost"));
  sender.transport->Send(SomeEvent("lost too"));
  EXPECT_TRUE(standin.Requests().empty());
}

// The loader is called on every Send, not once per transport: `loads` reaches 2 after two sends,
// and each Send returns the loader's error unchanged.
TEST(SentryTransportTest, WithoutLibcurlEverySendSaysWhyAndNoRequestIsMade) {
  sentrytest::StandIn standin({});
  ASSERT_NE(standin.port(), 0);
  Result<Dsn> dsn = ParseDsn(standin.Dsn());
  ASSERT_TRUE(dsn.has_value());
  HttpTransportOptions options;
  int loads = 0;
  options.load_curl = [&]() -> Result<const CurlApi*> {
    ++loads;
    return std::unexpected(Error::New("libcurl.so.4 could not be loaded: no such file"));
  };
  const std::unique_ptr<Transport> transport = NewHttpTransport(*dsn, options);
  for (const char* message : {"one", "two"}) {
    const Status sent = transport->Send(SomeEvent(message));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "libcurl.so.4 could not be loaded: no such file");
  }
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(standin.Requests().empty());
}

// A Status holding a value means success, so a 500 answer and a refused connection both count as
// sent, unlike a missing libcurl.
TEST(SentryTransportTest, DeliveryFailuresAreNoErrorOfTheTransport) {
  sentrytest::StandIn standin({"--status", "500"});
  ASSERT_NE(standin.port(), 0);
  Sender sender(standin);
  EXPECT_TRUE(sender.transport->Send(SomeEvent("answered 500")).has_value());
  sentrytest::StandIn refusing({"--behaviour", "refuse"});
  ASSERT_NE(refusing.port(), 0);
  Sender refused(refusing);
  EXPECT_TRUE(refused.transport->Send(SomeEvent("refused")).has_value());
}

// The default action of SIGPIPE ends the process, and the program installs
// no handler: a peer that closes while a large event is being written must
// not kill it, and the caller's signal mask must come back unchanged.
TEST(SentryTransportTest, APeerClosingMidRequestRaisesNoSigpipe) {
  sentrytest::StandIn standin({"--behaviour", "close"});
  ASSERT_NE(standin.port(), 0);
  struct sigaction old_action{};
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Forces the default action for this test so that an unsuppressed SIGPIPE would end the process;
  // the previous action is put back at the end.
  sigaction(SIGPIPE, &dfl, &old_action);
  sigset_t before;
  // A null new set only reads the mask, which is compared with the mask after the sends.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  Sender sender(standin);
  // Bodies of 8 << 20 bytes (8 MiB), so writing outlasts the peer's close; three sends give the
  // failure more than one chance to show.
  for (int i = 0; i < 3; ++i) sender.transport->Send(SomeEvent(std::string(8 << 20, 'x')));

  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  // No SIGPIPE may be left pending either, since that would mean it was only blocked, not avoided.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigaction(SIGPIPE, &old_action, nullptr);
  // At least the first request is recorded before the close; later ones may not be.
  EXPECT_GE(standin.Requests().size(), 1u);
}

// The loaded libcurl with a refusing easy_setopt for the options that
// restrict protocols, a version_info that claims another version, and
// easy_perform counted. Plain functions, as the transport calls through
// function pointers.
namespace wrapped {
// The table the wrappers forward to; the test sets it before any wrapped call.
const CurlApi* real = nullptr;
CURLcode refusal = CURLE_OK;          // CURLE_OK: the options are passed on
std::optional<unsigned> version_num;  // nullopt: no version information
// easy_perform calls made since the case began; each case resets it.
int performs = 0;

// CURLOPT_PROTOCOLS and CURLOPT_PROTOCOLS_STR by number: the headers mark
// the first deprecated, and older headers lack the second.
bool RestrictsProtocols(CURLoption option) { return option == 181 || option == 10318; }

// Passes the argument on by the type that the option's number says, as
// libcurl reads it.
CURLcode Setopt(CURL* handle, CURLoption option, ...) {
  // Refuses only the protocol-restricting options, and only while a refusal is set; every other
  // option goes to the real libcurl.
  if (RestrictsProtocols(option) && refusal != CURLE_OK) return refusal;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // libcurl option numbers carry their argument type as a base offset (long, object pointer,
  // function pointer, curl_off_t, blob), so comparing with the bases in order picks the va_arg
  // type; reading a va_list as the wrong type is undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real->easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

curl_version_info_data* VersionInfo(CURLversion stamp) {
  // Static because the caller keeps the returned pointer after the call; each call overwrites it.
  static curl_version_info_data claimed;
  // A null result plays a libcurl that gives no version information.
  if (!version_num) return nullptr;
  // Copies the real data so every other field stays genuine and only version_num is changed.
  claimed = *real->version_info(stamp);
  claimed.version_num = *version_num;
  return &claimed;
}

CURLcode Perform(CURL* handle) {
  ++performs;
  // Counted before forwarding, so the test sees whether the transport reached a request at all.
  return real->easy_perform(handle);
}
}  // namespace wrapped

// The transport must send nothing when it cannot restrict the handle to HTTP. A refused protocol
// option in either form, an out-of-memory answer, or no version information each lead to no
// easy_perform call. The two accepting cases show that the wrapping by itself changes nothing.
TEST(SentryTransportTest, AHandleThatCannotBeRestrictedToHttpSendsNothing) {
  // Needs a real libcurl on the machine; without one the test stops here with the loader's
  // message.
  const Result<const CurlApi*> loaded = LoadCurl();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  wrapped::real = *loaded;
  // A copy of the loaded table with three entries replaced; the loaded table is left as it is, so
  // the wrappers still reach libcurl through `real`.
  CurlApi api = **loaded;
  api.easy_setopt = wrapped::Setopt;
  api.version_info = wrapped::VersionInfo;
  api.easy_perform = wrapped::Perform;

  struct Case {
    const char* name;
    CURLcode refusal;
    std::optional<unsigned> version_num;
    int requests;
  };
  const Case cases[] = {
      {"7.61.1 refusing the bitmask", CURLE_UNKNOWN_OPTION, 0x073d01, 0},
      {"7.88.1 refusing the list", CURLE_UNKNOWN_OPTION, 0x075801, 0},
      {"8.5.0 out of memory", CURLE_OUT_OF_MEMORY, 0x080500, 0},
      {"no version information", CURLE_OK, std::nullopt, 0},
      // The wrapping alone keeps requests going.
      {"7.61.1 accepting", CURLE_OK, 0x073d01, 1},
      {"7.88.1 accepting", CURLE_OK, 0x075801, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapped::refusal = c.refusal;
    wrapped::version_num = c.version_num;
    wrapped::performs = 0;
    sentrytest::StandIn standin({});
    ASSERT_NE(standin.port(), 0);
    Result<Dsn> dsn = ParseDsn(standin.Dsn());
    ASSERT_TRUE(dsn.has_value());
    HttpTransportOptions options;
    options.timeout = milliseconds(5000);
    // Hands the transport the wrapped table instead of loading libcurl.
    options.load_curl = [&]() -> Result<const CurlApi*> { return &api; };
    // A lost event, as any failed delivery: no error of the transport.
    EXPECT_TRUE(NewHttpTransport(*dsn, options)->Send(SomeEvent("restricted?")).has_value());
    // easy_perform calls and the server's count must agree: each perform is one request.
    EXPECT_EQ(wrapped::performs, c.requests);
    EXPECT_EQ(standin.Requests().size(), static_cast<size_t>(c.requests));
  }
}

}  // namespace
}  // namespace platform::sentry
