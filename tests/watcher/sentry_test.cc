#include "watcher/sentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fakes/fake_fs.h"
#include "platform/log.h"
#include "platform/sentry/client.h"
#include "platform/sentry/recording_transport.h"
#include "utils/utils.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {
namespace {

constexpr char kTagFile[] = "/var/corvane/.sentry_tags";

class WatcherSentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* env = std::getenv("SENTRY_DSN")) saved_env_ = env;
    unsetenv("SENTRY_DSN");
    utils::fs = &fake_;
    utils::osRelease = {{"ID", "rhel"}, {"VERSION_ID", "9.3"}};
    options.sentry_dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/8";
    newSentryTransport = platform::sentry::RecordInto(recorded_);
  }
  void TearDown() override {
    platform::sentry::Close();
    newSentryTransport = nullptr;
    ResetOptions();
    utils::osRelease = saved_release_;
    utils::fs = saved_fs_;
    if (saved_env_) setenv("SENTRY_DSN", saved_env_->c_str(), 1);
  }

  // The tags of the one event that a report now sends.
  nlohmann::json TagsOfAReport() {
    const size_t before = recorded_->events.size();
    reportToSentry(platform::Errorf("failed to initialize package manager: %w",
                                    {platform::Error::New("unsupported OS: rhel")}));
    EXPECT_EQ(recorded_->events.size(), before + 1);
    if (recorded_->events.size() != before + 1) return nullptr;
    return recorded_->events.back().value("tags", nlohmann::json::object());
  }

  fakes::FakeFileSystem fake_;
  std::shared_ptr<platform::sentry::Recorded> recorded_ = std::make_shared<platform::sentry::Recorded>();
  platform::FileSystem* saved_fs_ = utils::fs;
  std::map<std::string, std::string> saved_release_ = utils::osRelease;
  std::optional<std::string> saved_env_;
};

TEST_F(WatcherSentryTest, OsTagAloneWithoutATagFile) {
  ASSERT_FALSE(sentryInit());
  EXPECT_TRUE(fake_.Did("open", kTagFile));
  EXPECT_EQ(TagsOfAReport(), nlohmann::json({{"os", "rhel 9.3"}}));
}

TEST_F(WatcherSentryTest, OsTagIsASingleSpaceWithoutIdAndVersion) {
  utils::osRelease = {};
  ASSERT_FALSE(sentryInit());
  EXPECT_EQ(TagsOfAReport(), nlohmann::json({{"os", " "}}));
}

TEST_F(WatcherSentryTest, TagPrecedenceOsThenTagFileThenVersion) {
  fake_.AddFile(kTagFile, R"({"os": "from-file", "quorvant_version": "file-version", "site": "eu", "rack": 4})");
  ASSERT_FALSE(sentryInit());
  // Before the version is known, the tag file's entries stand, "os" included.
  EXPECT_EQ(TagsOfAReport(), nlohmann::json({{"os", "from-file"},
                                             {"quorvant_version", "file-version"},
                                             {"site", "eu"},
                                             {"rack", "4"}}));
  setVersionTag("2.4.1-1.el9");
  EXPECT_EQ(TagsOfAReport(), nlohmann::json({{"os", "from-file"},
                                             {"quorvant_version", "2.4.1-1.el9"},
                                             {"site", "eu"},
                                             {"rack", "4"}}));
}

TEST_F(WatcherSentryTest, AMalformedTagFileStillLeavesTheOsTag) {
  fake_.AddFile(kTagFile, R"({"site": "eu"} trailing)");
  ASSERT_FALSE(sentryInit());
  EXPECT_EQ(TagsOfAReport(), nlohmann::json({{"os", "rhel 9.3"}}));
}

TEST_F(WatcherSentryTest, ARefusedDsnReadsNoTagFileSetsNoTagAndSendsNothing) {
  options.sentry_dsn = "https://k3yk3y:s3cr3t@report.example.com:44x/8";
  fake_.AddFile(kTagFile, R"({"site": "eu"})");
  const platform::Error err = sentryInit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to init sentry: invalid DSN: the port is not a number");
  for (const char* part : {"k3yk3y", "s3cr3t", "report.example.com", "44x"}) {
    EXPECT_EQ(err.Message().find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(fake_.Did("open", kTagFile));
  setVersionTag("1.0");
  reportToSentry(platform::Error::New("lost"));
  flushSentry(std::chrono::seconds(60));
  EXPECT_TRUE(recorded_->destinations.empty());
  EXPECT_TRUE(recorded_->events.empty());
}

TEST_F(WatcherSentryTest, EmptyOptionTakesSentryDsnFromTheEnvironment) {
  options.sentry_dsn = "";
  setenv("SENTRY_DSN", "http://envkey@127.0.0.1:9/3", 1);
  ASSERT_FALSE(sentryInit());
  ASSERT_EQ(recorded_->destinations.size(), 1u);
  EXPECT_EQ(recorded_->destinations[0].public_key, "envkey");
  TagsOfAReport();
}

TEST_F(WatcherSentryTest, NoDsnAnywhereSucceedsAndDropsReports) {
  options.sentry_dsn = "";
  ASSERT_FALSE(sentryInit());
  reportToSentry(platform::Error::New("dropped"));
  EXPECT_TRUE(recorded_->destinations.empty());
  EXPECT_TRUE(recorded_->events.empty());
}

// Without a destination a report would vanish: it is written once, where
// the run's log lines go, or to standard error without -logging.
TEST_F(WatcherSentryTest, WithoutADestinationEachReportIsWrittenOnceAsOneLine) {
  const platform::Error err =
      platform::Errorf("failed to update package: %w", {platform::Error::New("output a\nb\n, error: exit status 1")});
  const std::string text = "failed to update package: output a\\nb\\n, error: exit status 1";
  const std::string longText = std::string(2500, 'h') + std::string(2500, 't');
  struct Case {
    const char* dsn;
    bool logging;
    bool local;
  };
  const Case cases[] = {
      {"", true, true},
      {"", false, true},
      {"http://k@127.0.0.1:9/", true, true},  // refused: no project
      {"http://k@127.0.0.1:9/", false, true},
      {"http://k@127.0.0.1:9/8", true, false},
      {"http://k@127.0.0.1:9/8", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dsn) + (c.logging ? " -logging" : ""));
    options.sentry_dsn = c.dsn;
    options.logging = c.logging;
    (void)sentryInit();
    recorded_->events.clear();
    platform::MemoryLogSink logged;
    platform::ScopedLogSink guard(std::make_unique<platform::MemoryLogSink>(logged));
    ::testing::internal::CaptureStderr();
    reportToSentry(err);
    reportToSentry(platform::Error::New(longText));
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    if (!c.local) {
      EXPECT_EQ(recorded_->events.size(), 2u);
      EXPECT_EQ(logged.Lines().size(), 0u);
      EXPECT_EQ(stderrText, "");
      continue;
    }
    EXPECT_TRUE(recorded_->events.empty());
    const std::string cut = longText.substr(0, 2039) + " [921 bytes cut] " + longText.substr(5000 - 2040);
    ASSERT_EQ(cut.size(), 4096u);
    std::vector<std::string> lines = logged.Lines();
    if (!c.logging) {
      EXPECT_TRUE(lines.empty());
      for (size_t begin = 0; begin < stderrText.size();) {
        const size_t end = stderrText.find('\n', begin);
        lines.push_back(stderrText.substr(begin, end + 1 - begin));
        begin = end + 1;
      }
    } else {
      EXPECT_EQ(stderrText, "");
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" " + text + "\n")) << lines[0];
    EXPECT_EQ(lines[0].size(), 20 + text.size() + 1) << lines[0];  // "2024/03/03 09:05:07 "
    EXPECT_TRUE(lines[1].ends_with(" " + cut + "\n")) << lines[1];
    EXPECT_EQ(lines[1].size(), 20 + cut.size() + 1);
  }
}

// A destination whose transport cannot work at all (libcurl missing): one
// line says why, then every report is written as without a destination.
TEST_F(WatcherSentryTest, ATransportThatCannotWorkLeavesEachReportWrittenLocally) {
  const std::string why = "libcurl.so.4 could not be loaded: libcurl.so.4: cannot open shared object file";
  for (const bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "-logging" : "without -logging");
    recorded_->broken = platform::Error::New(why);
    options.logging = logging;
    ASSERT_FALSE(sentryInit());
    platform::MemoryLogSink logged;
    platform::ScopedLogSink guard(std::make_unique<platform::MemoryLogSink>(logged));
    ::testing::internal::CaptureStderr();
    reportToSentry(platform::Error::New("segfaults limit reached"));
    reportToSentry(platform::Errorf("failed to downgrade p: %w", {platform::Error::New("a\nb")}));
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = logged.Lines();
    if (!logging) {
      EXPECT_TRUE(lines.empty());
      for (size_t begin = 0; begin < stderrText.size();) {
        const size_t end = stderrText.find('\n', begin);
        lines.push_back(stderrText.substr(begin, end + 1 - begin));
        begin = end + 1;
      }
    } else {
      EXPECT_EQ(stderrText, "");
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(20), why + "\n");
    EXPECT_EQ(lines[1].substr(20), "segfaults limit reached\n");
    EXPECT_EQ(lines[2].substr(20), "failed to downgrade p: a\\nb\n");
    EXPECT_EQ(recorded_->sends, 1);
    EXPECT_TRUE(recorded_->events.empty());
    recorded_->sends = 0;
  }
}

TEST_F(WatcherSentryTest, ReportErrorDefaultsToReportToSentry) {
  ASSERT_FALSE(sentryInit());
  reportError(platform::Error::New("through the handle"));
  ASSERT_EQ(recorded_->events.size(), 1u);
  EXPECT_EQ(recorded_->events[0]["exception"]["values"][0]["value"], "through the handle");
}

}  // namespace
}  // namespace watcher
