#include "platform/sentry/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fakes/scoped_env.h"
#include "platform/sentry/recording_transport.h"

namespace platform::sentry {
namespace {

// Sets or unsets SENTRY_DSN for one test and puts the old value back.
class ScopedSentryDsnEnv {
 public:
  explicit ScopedSentryDsnEnv(const char* value) : dsn_("SENTRY_DSN", value) {}

 private:
  fakes::ScopedEnvVar dsn_;
};

class SentryClientTest : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  ClientOptions Options(std::string dsn) {
    ClientOptions options;
    options.dsn = std::move(dsn);
    options.new_transport = RecordInto(recorded_);
    return options;
  }

  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

TEST_F(SentryClientTest, EmptyDsnFallsBackToTheEnvironment) {
  ScopedSentryDsnEnv env("http://envkey@127.0.0.1:9/5");
  ASSERT_TRUE(Init(Options("")).has_value());
  ASSERT_EQ(recorded_->destinations.size(), 1u);
  EXPECT_EQ(recorded_->destinations[0].public_key, "envkey");
  CaptureError(Error::New("x"));
  EXPECT_EQ(recorded_->events.size(), 1u);
}

TEST_F(SentryClientTest, TheOptionWinsOverTheEnvironment) {
  ScopedSentryDsnEnv env("http://envkey@127.0.0.1:9/5");
  ASSERT_TRUE(Init(Options("http://optkey@127.0.0.1:9/6")).has_value());
  ASSERT_EQ(recorded_->destinations.size(), 1u);
  EXPECT_EQ(recorded_->destinations[0].public_key, "optkey");
}

TEST_F(SentryClientTest, WithoutAnyDsnTheClientExistsAndDropsEvents) {
  ScopedSentryDsnEnv env(nullptr);
  auto client = Client::New(Options(""));
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->HasDestination());
  (*client)->CaptureError(Error::New("x"));
  EXPECT_TRUE(recorded_->destinations.empty());
  EXPECT_TRUE(recorded_->events.empty());
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(60)));
}

TEST_F(SentryClientTest, AMalformedDsnIsRefusedAndLeavesNoClient) {
  ScopedSentryDsnEnv env(nullptr);
  ASSERT_TRUE(Init(Options("http://first@127.0.0.1:9/1")).has_value());
  const Status refused = Init(Options("http://k3y@h0st:p0rt/1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid DSN: the port is not a number");
  // The earlier client is gone: nothing is captured, tagged or flushed.
  CaptureError(Error::New("x"));
  bool configured = false;
  ConfigureScope([&](Scope&) { configured = true; });
  EXPECT_FALSE(configured);
  EXPECT_FALSE(Flush(std::chrono::seconds(1)));
  EXPECT_TRUE(recorded_->events.empty());
}

TEST_F(SentryClientTest, AMalformedEnvironmentDsnIsRefusedNamingItsSource) {
  ScopedSentryDsnEnv env("ftp://k3y:s3cret@h0st/1");
  const Status refused = Init(Options(""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "SENTRY_DSN: invalid DSN: the scheme is neither http nor https");
}

TEST_F(SentryClientTest, NothingHappensBeforeInit) {
  CaptureError(Error::New("x"));
  bool configured = false;
  ConfigureScope([&](Scope&) { configured = true; });
  EXPECT_FALSE(configured);
}

TEST_F(SentryClientTest, EachEventCarriesTheTagsOfItsMoment) {
  ASSERT_TRUE(Init(Options("http://k@127.0.0.1:9/1")).has_value());
  ConfigureScope([](Scope& scope) {
    scope.SetTag("os", "debian 12");
    scope.SetTags({{"os", "custom"}, {"site", "eu"}});
  });
  CaptureError(Error::New("first"));
  ConfigureScope([](Scope& scope) { scope.SetTag("site", "us"); });
  CaptureError(Error::New("second"));
  ASSERT_EQ(recorded_->events.size(), 2u);
  EXPECT_EQ(recorded_->events[0]["tags"], nlohmann::json({{"os", "custom"}, {"site", "eu"}}));
  EXPECT_EQ(recorded_->events[1]["tags"], nlohmann::json({{"os", "custom"}, {"site", "us"}}));
}

// A transport that cannot work at all (libcurl missing) says so once; the
// client then has no destination and drops the later events unsent.
TEST_F(SentryClientTest, ATransportThatCannotWorkEndsTheDestination) {
  recorded_->broken = Error::New("libcurl.so.4 could not be loaded: gone");
  ASSERT_TRUE(Init(Options("http://k@127.0.0.1:9/1")).has_value());
  EXPECT_TRUE(HasDestination());
  const Status first = CaptureError(Error::New("first"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "libcurl.so.4 could not be loaded: gone");
  EXPECT_FALSE(HasDestination());
  EXPECT_TRUE(CaptureError(Error::New("second")).has_value());
  EXPECT_EQ(recorded_->sends, 1);
  EXPECT_TRUE(recorded_->events.empty());
}

}  // namespace
}  // namespace platform::sentry
