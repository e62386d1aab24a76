#include "watcher/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fakes/fake_fs.h"
#include "fakes/fake_package_files.h"
#include "fakes/fake_package_manager.h"
#include "fakes/log_lines.h"
#include "platform/log.h"
#include "platform/sentry/client.h"
#include "trigger/ossec.h"
#include "watcher/crashcheck.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kPidFile[] = "/run/zavik-pkg-watcher.pid";
constexpr char kRollback[] = "/usr/share/zavik-php-opts/rollback_version";
constexpr char kMarker[] = "/usr/share/zavik-php-opts/downgrade_version";
const platform::Time kNow = platform::Time(std::chrono::seconds(1'700'000'000));

struct Report {
  std::string message;
  std::map<std::string, std::string> tags;
};

std::string Segfault(platform::Time t) {
  return "** Alert " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) +
         ".100: - syslog,\nRule: 1010 (level 8) -> 'Process segfaulted.'\nsegfault in zavik.so\n";
}

class RunTest : public ::testing::Test {
 public:
  RunTest()
      : fs_guard_(fs, &fake_fs_),
        trigger_fs_guard_(trigger::fs, &fake_fs_),
        now_guard_(now, [] { return kNow; }),
        trigger_now_guard_(trigger::now, [] { return kNow; }),
        report_guard_(reportError, [this](const platform::Error& e) { Record(e); }),
        backend_guard_(newPackageManager,
                       [this](const std::string& name, const std::vector<std::string>& deps)
                           -> platform::Result<std::unique_ptr<packagemanager::PackageManager>> {
                         asked_for_ = name;
                         asked_deps_ = deps;
                         if (backend_error_) return std::unexpected(backend_error_);
                         return std::make_unique<fakes::BorrowedPackageManager>(pm_owner_.get());
                       }),
        log_guard_(std::make_unique<platform::MemoryLogSink>(log_)) {
    ::unsetenv("SENTRY_DSN");
    pm_owner_->installTime = kNow - 1h;
  }
  ~RunTest() override {
    platform::sentry::Close();
    ResetOptions();
  }

  int Run(std::vector<std::string> args) {
    args.push_back(std::string("-pidfile=") + kPidFile);
    EXPECT_TRUE(parseFlags("zavik-pkg-watcher", args).has_value());
    return run();
  }

  std::vector<std::string> Logged() const { return fakes::LoggedMessages(log_); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(r.message);
    return out;
  }

  fakes::FakeFileSystem fake_fs_;
  std::unique_ptr<fakes::FakePackageManager> pm_owner_ = std::make_unique<fakes::FakePackageManager>("backend-name");
  fakes::FakePackageManager* pm_ = pm_owner_.get();  // the one the run gets, through a borrower
  platform::Error backend_error_;
  std::string asked_for_;
  std::vector<std::string> asked_deps_;
  std::vector<Report> reports_;
  platform::MemoryLogSink log_;

 private:
  void Record(const platform::Error& e) {
    Report r{e.Message(), {}};
    platform::sentry::ConfigureScope([&](platform::sentry::Scope& scope) {
      for (const auto& [k, v] : scope.GetTags()) r.tags[k] = v;
    });
    reports_.push_back(std::move(r));
  }

  fakes::ScopedHandle<platform::FileSystem*> fs_guard_;
  fakes::ScopedHandle<platform::FileSystem*> trigger_fs_guard_;
  fakes::ScopedHandle<platform::Clock> now_guard_;
  fakes::ScopedHandle<platform::Clock> trigger_now_guard_;
  fakes::ScopedHandle<std::function<void(const platform::Error&)>> report_guard_;
  fakes::ScopedHandle<std::function<platform::Result<std::unique_ptr<packagemanager::PackageManager>>(
      const std::string&, const std::vector<std::string>&)>>
      backend_guard_;
  platform::ScopedLogSink log_guard_;
};

TEST_F(RunTest, UnsupportedSystemIsReportedWithoutVersionTagAndKeepsThePidFile) {
  backend_error_ = platform::Errorf("unsupported OS: %s", {"rhel"});
  EXPECT_EQ(Run({}), 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].message, "failed to initialize package manager: unsupported OS: rhel");
  EXPECT_TRUE(reports_[0].tags.contains("os"));
  EXPECT_FALSE(reports_[0].tags.contains("quorvant_version"));
  EXPECT_EQ(fake_fs_.Content(kPidFile), std::to_string(::getpid()));
  EXPECT_EQ(asked_for_, "corvane-php-zavik");
  EXPECT_THAT(asked_deps_, ElementsAre("corvane-php-daemon"));
}

// A typo in a timer unit must not turn the job into another one: nothing
// runs after the parser's message.
TEST_F(RunTest, ACommandLineThatDoesNotParseEndsWithStatusTwoBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"-threshold=abc", "-update"},
      {"-updat"},
      {"-update", "-threshold"},
      {"-update", "-noop=maybe"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> line = {"zavik-pkg-watcher", "-pidfile=" + std::string(kPidFile)};
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : line) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostream* previous = SetFlagOutput(&out);
    const int status = Main(static_cast<int>(line.size()), argv.data());
    SetFlagOutput(previous);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(out.str(), testing::HasSubstr("\nUsage of zavik-pkg-watcher:\n"));
    EXPECT_THAT(fake_fs_.Log(), IsEmpty());
    EXPECT_EQ(asked_for_, "");
    EXPECT_THAT(pm_->calls, IsEmpty());
    EXPECT_THAT(reports_, IsEmpty());
  }
}

TEST_F(RunTest, UpdateBranch) {
  fakes::ServePackageFiles(*pm_, fake_fs_);
  EXPECT_EQ(Run({"-update", "-dependencies=a,b"}), 0);
  EXPECT_THAT(asked_deps_, ElementsAre("a", "b"));
  EXPECT_THAT(fakes::ToolCallsWithoutReads(*pm_),
              ElementsAre("CurrentVersion", "CurrentVersion", "DownloadPackageFiles 1.0-1", "LatestAvailableVersion",
                          "UpdatePackage", "CurrentVersion", "DownloadPackageFiles 2.0-1"));
  EXPECT_EQ(fake_fs_.Content(kRollback), "1.0-1");
  // The packages' files of both versions, in the program's own store.
  EXPECT_THAT(*fake_fs_.ListDir("/var/lib/zavik-pkg-watcher/packages", 10), ElementsAre("1.0-1", "2.0-1"));
  EXPECT_FALSE(fake_fs_.Exists(kPidFile));
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_THAT(Logged(), ElementsAre("updated backend-name from 1.0-1 to 2.0-1"));
}

TEST_F(RunTest, FailedUpdateIsReportedWithTheVersionTagAndKeepsThePidFile) {
  fakes::ServePackageFiles(*pm_, fake_fs_);
  pm_->updateResult = std::unexpected(platform::Errorf("failed install corvane-php-zavik: output x, error: exit status 1"));
  EXPECT_EQ(Run({"-update"}), 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].message,
            "failed to update package: failed to update package: failed install corvane-php-zavik: output x, error: "
            "exit status 1");
  EXPECT_EQ(reports_[0].tags["quorvant_version"], "1.0-1");
  EXPECT_EQ(fake_fs_.Content(kPidFile), std::to_string(::getpid()));
}

TEST_F(RunTest, UnknownVersionIsLoggedAndEndsNormally) {
  struct Case {
    platform::Result<std::string> version;
    std::string line;
  };
  const Case cases[] = {
      {std::string(), "failed to get version of backend-name: <nil>"},
      {std::unexpected(platform::Errorf("rpm failed")), "failed to get version of backend-name: rpm failed"},
  };
  for (const Case& c : cases) {
    auto pm = std::make_unique<fakes::FakePackageManager>("backend-name");
    pm->current = c.version;
    pm_ = pm.get();
    pm_owner_ = std::move(pm);
    const size_t before = log_.Lines().size();
    EXPECT_EQ(Run({}), 0);
    ASSERT_EQ(log_.Lines().size(), before + 1);
    EXPECT_EQ(Logged().back(), c.line);
    EXPECT_FALSE(pm_->Called("PackageLastInstallTime"));
    EXPECT_FALSE(fake_fs_.Exists(kPidFile));
  }
  EXPECT_THAT(reports_, IsEmpty());
}

TEST_F(RunTest, CrashLimitIsReportedAndRolledBack) {
  fake_fs_.AddFile(kOssecAlertLog, Segfault(kNow - 30min) + Segfault(kNow - 20min));
  fake_fs_.AddFile(kRollback, "0.9-1");
  EXPECT_EQ(Run({"-threshold=1"}), 0);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].message, "segfaults limit reached. segfaults threshold: 1, current segfaults count: 2");
  EXPECT_EQ(reports_[0].tags["quorvant_version"], "1.0-1");
  EXPECT_TRUE(pm_->Called("DowngradeToVersion 0.9-1"));
  EXPECT_EQ(fake_fs_.Content(kMarker), "1.0-1");
  EXPECT_FALSE(fake_fs_.Exists(kPidFile));
}

TEST_F(RunTest, NoopReportsButChangesNothing) {
  for (const auto& args : {std::vector<std::string>{"-noop", "-threshold=0"},
                           std::vector<std::string>{"-update", "-noop", "-threshold=0"}}) {
    auto pm = std::make_unique<fakes::FakePackageManager>("backend-name");
    pm->installTime = kNow - 1h;
    pm_ = pm.get();
    pm_owner_ = std::move(pm);
    reports_.clear();
    fake_fs_.AddFile(kOssecAlertLog, Segfault(kNow - 30min));
    fake_fs_.AddFile(kRollback, "0.9-1");
    EXPECT_EQ(Run(args), 0);
    EXPECT_THAT(Messages(),
                ElementsAre("segfaults limit reached. segfaults threshold: 0, current segfaults count: 1"));
    EXPECT_THAT(pm_->calls, ElementsAre("CurrentVersion", "PackageLastInstallTime"));
    EXPECT_FALSE(fake_fs_.Exists(kMarker));
    EXPECT_FALSE(fake_fs_.Exists(kPidFile));  // -noop still takes and removes the PID file
  }
}

TEST_F(RunTest, CrashBranchFailuresEndWithStatusOne) {
  fake_fs_.AddFile(kOssecAlertLog, Segfault(kNow - 30min));
  EXPECT_EQ(Run({"-threshold=0", "-package=configured-name"}), 1);
  EXPECT_THAT(Messages(), ElementsAre("segfaults limit reached. segfaults threshold: 0, current segfaults count: 1",
                                      std::string("failed to downgrade configured-name: failed to read ") + kRollback +
                                          ": open " + kRollback + ": no such file or directory"));
  EXPECT_EQ(fake_fs_.Content(kPidFile), std::to_string(::getpid()));

  auto pm = std::make_unique<fakes::FakePackageManager>("backend-name");
  pm->installTime = std::unexpected(platform::Errorf("rpm failed"));
  pm_ = pm.get();
  pm_owner_ = std::move(pm);
  reports_.clear();
  EXPECT_EQ(Run({}), 1);
  EXPECT_THAT(Messages(), ElementsAre("failed to check trigger: failed to get package install time: rpm failed"));
}

TEST_F(RunTest, HeldPidFileEndsTheRunBeforeTheBackend) {
  fake_fs_.AddFile(kPidFile, std::to_string(::getppid()));
  EXPECT_EQ(Run({"-pidfile-timeout=0"}), 1);
  EXPECT_THAT(Messages(), ElementsAre(std::string("failed to write pid file: Failed to acquire lock file at ") +
                                      kPidFile + " in 0s"));
  EXPECT_FALSE(reports_[0].tags.contains("quorvant_version"));
  EXPECT_TRUE(asked_for_.empty());
  EXPECT_EQ(fake_fs_.Content(kPidFile), std::to_string(::getppid()));
}

TEST_F(RunTest, RefusedReportingSetUpIsLoggedAndTheRunGoesOn) {
  fake_fs_.AddFile(kOssecAlertLog, "");
  EXPECT_EQ(Run({"-sentrydsn=ftp://key@host/1"}), 0);
  ASSERT_FALSE(Logged().empty());
  EXPECT_THAT(Logged().front(), StartsWith("failed to init sentry: failed to init sentry: "));
  EXPECT_EQ(Logged().front().find("key@host"), std::string::npos);
  EXPECT_TRUE(pm_->Called("PackageLastInstallTime"));
}

}  // namespace
}  // namespace watcher
