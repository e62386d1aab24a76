// Every kind of event this client makes must pass the service's own event
// schema, checked by tests/integration/sentry_validate.py.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sentry/client.h"
#include "platform/sentry/recording_transport.h"
#include "standin.h"

namespace platform::sentry {
namespace {

std::string SchemaPath() {
  const char* shared = std::getenv("WATCHER_SHARED_DIR");
  return std::string(shared && *shared ? shared : WATCHER_DEFAULT_SHARED_DIR) + "/sentry/event.schema.json";
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The events of a client that records them, one per kind of report.
std::vector<nlohmann::json> RecordedEvents(bool attach_stacktrace) {
  auto recorded = std::make_shared<Recorded>();
  ClientOptions options;
  options.dsn = "https://0123456789abcdef0123456789abcdef@report.example/8";
  options.attach_stacktrace = attach_stacktrace;
  options.new_transport = RecordInto(recorded);
  auto client = Client::New(std::move(options));
  EXPECT_TRUE(client.has_value());
  Client& c = **client;
  c.CaptureError(Error::New("no tags yet"));
  c.ConfigureScope([](Scope& scope) {
    scope.SetTags({{"os", "rhel 9.3"}, {"site", "z\xc3\xbcrich"}, {"empty", ""}, {"quorvant_version", "1.2-3"}});
  });
  const Error inner = Error::FromErrno(ENOENT);
  c.CaptureError(Errorf("failed to update package: %w", {Errorf("open /x: %w", {inner})}));
  Error deep = Error::New("bottom");
  for (int i = 0; i < 15; ++i) deep = Errorf("level %d: %w", {i, deep});
  c.CaptureError(deep);
  c.CaptureError(Error());
  c.CaptureError(Error::New("bytes \xff\xfe that are not text"));
  c.CaptureError(Errorf("segfaults limit reached. segfaults threshold: %d, current segfaults count: %d", {50, 51}));
  return recorded->events;
}

TEST(SentrySchemaTest, EveryEventPassesTheServiceSchema) {
  const std::string schema = SchemaPath();
  if (!std::filesystem::exists(schema)) {
    if (InCi()) FAIL() << "event schema missing at " << schema << " (CI must check events against it)";
    GTEST_SKIP() << "SKIPPED: event schema not found at " << schema
                 << "; events were not checked against it (set WATCHER_SHARED_DIR)";
  }
  sentrytest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> files;
  {
    const std::string path = dir.path() + "/recorded.jsonl";
    std::ofstream out(path);
    for (bool stack : {true, false}) {
      for (const auto& event : RecordedEvents(stack)) out << DumpJson(event) << "\n";
    }
    files.push_back(path);
  }
  {
    // What goes over the wire, from the HTTP transport to the stand-in.
    sentrytest::StandIn standin({});
    ASSERT_NE(standin.port(), 0);
    ClientOptions options;
    options.dsn = standin.Dsn();
    auto client = Client::New(std::move(options));
    ASSERT_TRUE(client.has_value());
    (*client)->ConfigureScope([](Scope& scope) { scope.SetTag("os", "debian 12"); });
    (*client)->CaptureError(Errorf("failed to check trigger: %w", {Error::New("read alerts.log: broken")}));
    const auto requests = standin.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string path = dir.path() + "/wire.envelope";
    std::ofstream(path) << requests[0]["body"].get<std::string>();
    files.push_back(path);
  }

  std::string command = "/usr/bin/python3 '" + sentrytest::ScriptPath("sentry_validate.py") + "' '" + schema + "'";
  for (const auto& f : files) command += " '" + f + "'";
  const std::string report = dir.path() + "/report.txt";
  const int status = std::system((command + " > '" + report + "' 2>&1").c_str());
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find(" 0 faults"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace platform::sentry
