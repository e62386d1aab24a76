#include "platform/sentry/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/sentry/client.h"
#include "platform/sentry/recording_transport.h"

namespace platform::sentry {

// Captures `err` from a frame of its own and gives the address that this
// frame returns into, so the test knows which frames must come last. Outside
// the unnamed namespace, since stacks resolve exported names only.
[[gnu::noinline]] const void* CaptureFromHere(Client& client, const Error& err) {
  client.CaptureError(err);
  return __builtin_return_address(0);
}

namespace {

using ::testing::HasSubstr;

std::unique_ptr<Client> NewRecordingClient(std::shared_ptr<Recorded> recorded) {
  ClientOptions options;
  options.dsn = "https://pubkey@example.com/8";
  options.new_transport = RecordInto(std::move(recorded));
  auto client = Client::New(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

uintptr_t Addr(const nlohmann::json& frame) {
  return std::stoull(frame.at("instruction_addr").get<std::string>(), nullptr, 16);
}

TEST(SentryEventTest, ThreeLevelChainInnermostFirstWithTheStackOnTheReportedError) {
  auto recorded = std::make_shared<Recorded>();
  auto client = NewRecordingClient(recorded);
  client->ConfigureScope([](Scope& scope) { scope.SetTag("os", "rhel 9"); });

  const Error inner = Error::FromErrno(ENOSPC);
  const Error middle = Errorf("write /usr/share/zavik-php-opts/rollback_version: %w", {inner});
  const Error outer = Errorf("failed to update package: %w", {middle});
  const void* caller = CaptureFromHere(*client, outer);

  ASSERT_EQ(recorded->events.size(), 1u);
  const nlohmann::json& event = recorded->events[0];
  const nlohmann::json& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["type"], "errno");
  EXPECT_EQ(values[0]["value"], "no space left on device");
  EXPECT_EQ(values[1]["type"], middle.TypeName());
  EXPECT_EQ(values[1]["value"], "write /usr/share/zavik-php-opts/rollback_version: no space left on device");
  EXPECT_EQ(values[2]["type"], outer.TypeName());
  EXPECT_EQ(values[2]["value"],
            "failed to update package: write /usr/share/zavik-php-opts/rollback_version: no space left on device");
  EXPECT_FALSE(values[0].contains("stacktrace"));
  EXPECT_FALSE(values[1].contains("stacktrace"));

  const nlohmann::json& frames = values[2]["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 3u);
  for (const auto& frame : frames) {
    EXPECT_THAT(frame["instruction_addr"].get<std::string>(), ::testing::StartsWith("0x"));
  }
  // Caller first: the newest frame is CaptureFromHere, the one before it
  // this test; the client's own frames are left out.
  EXPECT_EQ(Addr(frames[frames.size() - 2]), reinterpret_cast<uintptr_t>(caller));
  EXPECT_THAT(frames.back().value("function", ""), HasSubstr("CaptureFromHere"));
  // Functions of shared libraries resolve too (the C library's entry).
  bool saw_libc_start = false;
  for (const auto& frame : frames) saw_libc_start |= frame.value("function", "") == "__libc_start_main";
  EXPECT_TRUE(saw_libc_start);

  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(event["tags"], nlohmann::json({{"os", "rhel 9"}}));
  EXPECT_EQ(event["sdk"]["name"], SdkName());
  EXPECT_EQ(event["sdk"]["version"], SdkVersion());
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
}

TEST(SentryEventTest, KeepsTheReportedErrorAndTheNineBelowItOfADeepChain) {
  Error err = Error::New("level 0");
  for (int i = 1; i < 12; ++i) err = Errorf("level %d: %w", {i, err});
  EventParts parts;
  parts.event_id = NewEventId();
  const nlohmann::json event = BuildEvent(err, parts);
  const nlohmann::json& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 10u);
  EXPECT_THAT(values.front()["value"].get<std::string>(), ::testing::StartsWith("level 2: "));
  EXPECT_EQ(values.back()["value"], err.Message());
  EXPECT_FALSE(event.contains("tags"));
  EXPECT_FALSE(values.back().contains("stacktrace"));
}

TEST(SentryEventTest, AttachStacktraceOffLeavesTheStackOut) {
  auto recorded = std::make_shared<Recorded>();
  ClientOptions options;
  options.dsn = "https://pubkey@example.com/8";
  options.attach_stacktrace = false;
  options.new_transport = RecordInto(recorded);
  auto client = Client::New(std::move(options));
  ASSERT_TRUE(client.has_value());
  (*client)->CaptureError(Error::New("plain"));
  ASSERT_EQ(recorded->events.size(), 1u);
  EXPECT_FALSE(recorded->events[0]["exception"]["values"][0].contains("stacktrace"));
}

TEST(SentryEventTest, EnvelopeHoldsOneEventItemOfTheRightLength) {
  EventParts parts;
  parts.event_id = NewEventId();
  parts.tags = {{"site", "eu-1"}};
  const nlohmann::json event = BuildEvent(Error::New("boom \xc3\xa9t\xc3\xa9"), parts);
  const std::string envelope = BuildEnvelope(event, Time(std::chrono::seconds(1700000000)));

  ASSERT_TRUE(envelope.ends_with("\n"));
  const size_t first = envelope.find('\n');
  const size_t second = envelope.find('\n', first + 1);
  const auto header = nlohmann::json::parse(envelope.substr(0, first));
  const auto item = nlohmann::json::parse(envelope.substr(first + 1, second - first - 1));
  const std::string payload = envelope.substr(second + 1, envelope.size() - second - 2);
  EXPECT_EQ(header["event_id"], parts.event_id);
  EXPECT_EQ(header["sent_at"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());
  EXPECT_EQ(nlohmann::json::parse(payload), event);
}

// A tool's whole output goes into the messages of every level of the chain;
// the service refuses events of more than about 1 MB. The head says what
// failed, the tail the tool's last words and its exit status.
TEST(SentryEventTest, EveryTextIsCutToSixteenKibKeepingHeadAndTail) {
  const std::string output = "Loading\n" + std::string(3 << 20, 'o') + "\nError: Transaction check error";
  const Error inner = Errorf("failed install p: output %s, error: exit status 1", {output});
  const Error err = Errorf("failed to update package: %w", {Errorf("failed to update package: %w", {inner})});
  EventParts parts;
  parts.event_id = NewEventId();
  parts.tags = {{"site", "eu-1"}, {std::string(20000, 'n'), std::string(20000, 'v')}};
  const nlohmann::json event = BuildEvent(err, parts);
  const auto& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 3u);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string value = values[i]["value"];
    const std::string full = i == 0 ? inner.Message() : i == 1 ? err.Cause().Message() : err.Message();
    EXPECT_EQ(value.size(), kMaxEventText);
    const size_t open = value.find(" [");
    const size_t close = value.find(" bytes cut] ");
    ASSERT_LT(open, close) << value.substr(0, 100);
    const std::string head = value.substr(0, open);
    const std::string tail = value.substr(close + 12);
    EXPECT_TRUE(full.starts_with(head));
    EXPECT_TRUE(full.ends_with(tail));
    EXPECT_EQ(head.size() + std::stoul(value.substr(open + 2, close - open - 2)) + tail.size(), full.size());
    EXPECT_TRUE(value.ends_with("o\nError: Transaction check error, error: exit status 1")) << value.substr(8000);
  }
  EXPECT_EQ(event["tags"]["site"], "eu-1");
  const std::string cutName = std::string(8183, 'n') + " [3634 bytes cut] " + std::string(8183, 'n');
  ASSERT_TRUE(event["tags"].contains(cutName)) << event["tags"].dump().substr(0, 100);
  EXPECT_EQ(event["tags"][cutName], std::string(8183, 'v') + " [3634 bytes cut] " + std::string(8183, 'v'));
  EXPECT_LT(BuildEnvelope(event, Time()).size(), 1000000u);
}

TEST(SentryEventTest, InvalidUtf8InAMessageIsReplacedNotFatal) {
  EventParts parts;
  parts.event_id = NewEventId();
  const nlohmann::json event = BuildEvent(Error::New("bad \xff byte"), parts);
  std::string text;
  ASSERT_NO_THROW(text = DumpJson(event));
  EXPECT_EQ(nlohmann::json::parse(text)["exception"]["values"][0]["value"], "bad \xef\xbf\xbd byte");
}

TEST(SentryEventTest, EventIdsAreRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewEventId();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SentryEventTest, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(FormatTimestamp(Time(std::chrono::microseconds(1700000000123456))), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(FormatTimestamp(Time()), "1970-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace platform::sentry
