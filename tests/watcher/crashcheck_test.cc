/*
 * Tests for checkAndCountSegfaults and downgrade, run against a fake file system, a fake package
 * manager, fixed clocks and a captured error reporter and log. The fixture swaps the watcher's and
 * the trigger's global file system, clock and error-report handles for its own fakes for the
 * length of each test. The watcher's clock is fed from the readings_ queue, so a test that runs a
 * second check refills it first. The check asks the package manager for the install time, measures
 * the window from the watcher's readings, and counts the segfault alerts logged since the install;
 * downgrade uses the marker, the installed version and the rollback file.
 */
#include "watcher/crashcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "fakes/fake_fs.h"
#include "fakes/fake_package_manager.h"
#include "fakes/log_lines.h"
#include "fakes/time_zone.h"
#include "platform/log.h"
#include "trigger/ossec.h"
#include "watcher/handles.h"
#include "watcher/options.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Path passed to downgrade as the file holding the version to roll back to.
constexpr char kRollback[] = "/usr/share/zavik-php-opts/rollback_version";
// Path passed to downgrade as the marker: if present, nothing is done; after a downgrade it
// receives the version that was installed before it.
constexpr char kMarker[] = "/usr/share/zavik-php-opts/downgrade_version";

// A fixed check time, so every alert time, install time and window in the tests is an exact offset
// from it.
const platform::Time kCheckTime = platform::Time(std::chrono::seconds(1'700'000'000));

// Builds one alert entry: a header carrying t in whole epoch seconds, a location line, the body,
// and a blank line that ends the entry.
std::string Alert(platform::Time t, const std::string& body) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return "** Alert " + std::to_string(seconds) + ".4242: - syslog,errors,\n2023 Nov 14 host->/var/log/messages\n" +
         body + "\n\n";
}

// A segfault alert in the watched library; entries from the same rule that name another library
// are not counted.
std::string Segfault(platform::Time t) {
  return Alert(t, "Rule: 1010 (level 8) -> 'Process segfaulted.'\nkernel: php-fpm[12]: segfault in zavik.so[7f00+1000]");
}

class CrashCheckTest : public ::testing::Test {
 public:
  // Each guard points a global handle at this fixture's fake or lambda and puts the previous value
  // back when the fixture is destroyed.
  CrashCheckTest()
      : fs_guard_(fs, &fake_fs_),
        trigger_fs_guard_(trigger::fs, &fake_fs_),
        now_guard_(now, [this] { return NextWatcherReading(); }),
        trigger_now_guard_(trigger::now, [this] { return trigger_now_; }),
        report_guard_(reportError, [this](const platform::Error& e) { reports_.push_back(e.Message()); }),
        log_guard_(std::make_unique<platform::MemoryLogSink>(log_)) {}

  // The watcher reads the clock twice per check: the check time, then the
  // reading the window is measured from.
  platform::Time NextWatcherReading() {
    // Once the queue is empty, every further reading returns the default second reading.
    if (readings_.empty()) return kCheckTime + 1s;
    const platform::Time t = readings_.front();
    readings_.pop_front();
    return t;
  }

  std::vector<std::string> Logged() const { return fakes::LoggedMessages(log_); }

  fakes::FakeFileSystem fake_fs_;
  fakes::FakePackageManager pm_;
  // Enough for exactly one check, because each check takes two readings.
  std::deque<platform::Time> readings_{kCheckTime, kCheckTime + 1s};
  // Two seconds after the check time, so tests can tell the trigger's window from the watcher's.
  platform::Time trigger_now_ = kCheckTime + 2s;
  std::vector<std::string> reports_;
  platform::MemoryLogSink log_;

 private:
  // The guards are declared after the fakes they point at, so they are destroyed first and restore
  // the global handles while those fakes still exist.
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_;
  fakes::ScopedHandle<platform::FileSystem*> trigger_fs_guard_;
  fakes::ScopedHandle<platform::Clock> now_guard_;
  fakes::ScopedHandle<platform::Clock> trigger_now_guard_;
  fakes::ScopedHandle<std::function<void(const platform::Error&)>> report_guard_;
  platform::ScopedLogSink log_guard_;
};

TEST_F(CrashCheckTest, CountsTheCrashesSinceTheInstall) {
  const platform::Time install = kCheckTime - 1h;
  pm_.installTime = install;
  // The trigger reads its clock 2 s after the check time, so its window
  // starts 2 s after the install.
  fake_fs_.AddFile(kOssecAlertLog, Segfault(install - 10s) + Segfault(install + 2s) + Segfault(install + 3s) +
                                       Segfault(install + 30min) + Alert(install + 40min, "Rule: 1010 libc.so"));
  // Alerts at install +3 s and +30 min fall in the window; those at -10 s and +2 s do not. A count
  // of 2 is above the threshold of 1, so the check triggers.
  auto r = checkAndCountSegfaults(pm_, 1, 48h);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(r.triggered);
  EXPECT_EQ(r.count, 2u);

  // The first check used up both readings, so they are queued again.
  readings_ = {kCheckTime, kCheckTime + 1s};
  // A count equal to the threshold does not trigger; only a count above it does.
  auto at_threshold = checkAndCountSegfaults(pm_, 2, 48h);
  EXPECT_FALSE(at_threshold.triggered);
  EXPECT_EQ(at_threshold.count, 2u);
}

TEST_F(CrashCheckTest, InstallOutsideTheWindowIsNotWatched) {
  struct Case {
    std::string name;
    platform::Time install;
    platform::Duration timeframe;
  };
  // The window starts at the second reading (check time + 1 s) minus the
  // time frame.
  const Case cases[] = {
      {"exactly at the window start", kCheckTime + 1s - 48h, 48h},
      {"before the window", kCheckTime - 49h, 48h},
      {"time frame zero", kCheckTime + 1s, 0s},
      {"negative time frame", kCheckTime + 1s + 1h, -1h},
      {"most negative time frame", kCheckTime, platform::Duration::min()},
  };
  // In every case the install is at or before the window start, so the check stops early without
  // error and without reading any alerts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readings_ = {kCheckTime, kCheckTime + 1s};
    pm_.installTime = c.install;
    auto r = checkAndCountSegfaults(pm_, 0, c.timeframe);
    EXPECT_FALSE(r.error) << r.error.Message();
    EXPECT_FALSE(r.triggered);
    EXPECT_EQ(r.count, 0u);
  }
  // No alert log was added, so opening it would have failed; together with the clean results, this
  // shows it was never opened.
  EXPECT_FALSE(fake_fs_.Did("open", kOssecAlertLog));
}

TEST_F(CrashCheckTest, Errors) {
  pm_.installTime = std::unexpected(platform::Errorf("rpm failed"));
  auto no_time = checkAndCountSegfaults(pm_, 0, 48h);
  EXPECT_EQ(no_time.error.Message(), "failed to get package install time: rpm failed");
  EXPECT_EQ(no_time.error.Cause().Message(), "rpm failed");

  // The failed lookup above used up no readings reliably, so both are queued again.
  readings_ = {kCheckTime, kCheckTime + 1s};
  // The trigger's time frame is the check time minus the install time, 0 - 90 min = -1h30m0s, as
  // the message shows; it is measured from the first reading.
  pm_.installTime = kCheckTime + 90min;
  auto future = checkAndCountSegfaults(pm_, 0, 48h);
  EXPECT_EQ(future.error.Message(), "invalid triggerTimeFrame: -1h30m0s");
  EXPECT_FALSE(future.triggered);

  readings_ = {kCheckTime, kCheckTime + 1s};
  pm_.installTime = kCheckTime - 1h;
  // An install one hour back is in the window, but no alert log exists, so the read fails.
  auto no_log = checkAndCountSegfaults(pm_, 0, 48h);
  EXPECT_EQ(no_log.error.Message(),
            std::string("failed to read ossec log: open ") + kOssecAlertLog + ": no such file or directory");
  EXPECT_FALSE(no_log.error.Cause());  // the trigger's error comes back as it is
  EXPECT_EQ(no_log.count, 0u);
}

// Yesterday's day file counts too; what it holds is kept for the next run,
// except with -noop.
TEST_F(CrashCheckTest, CountsYesterdaysDayFileAndKeepsItUnlessNoop) {
  // Day-file names are built from local dates, so the time zone is pinned to keep the path below
  // fixed.
  fakes::ScopedTimeZone utc("UTC");
  const platform::Time install = kCheckTime - 30h;  // 13 November, 16:13 UTC
  pm_.installTime = install;
  const std::string yesterday = "/var/ossec/logs/alerts/2023/Nov/ossec-alerts-13.log";
  // Only the two entries after the install count; together with the one in the current log, that
  // gives 3.
  fake_fs_.AddFile(yesterday, Segfault(install - 1h) + Segfault(install + 1h) + Segfault(install + 2h));
  fake_fs_.AddFile(kOssecAlertLog, Segfault(kCheckTime - 1h));
  for (const bool noop : {true, false}) {
    SCOPED_TRACE(noop);
    options.noop = noop;
    readings_ = {kCheckTime, kCheckTime + 1s};
    auto r = checkAndCountSegfaults(pm_, 2, 48h);
    // Reset right after the call, so a failing expectation cannot leave noop set for later tests.
    options.noop = false;
    EXPECT_FALSE(r.error) << r.error.Message();
    EXPECT_TRUE(r.triggered);
    EXPECT_EQ(r.count, 3u);
    // The noop pass runs first, so the cache is still unwritten when it is checked, and the
    // following pass writes it.
    EXPECT_EQ(fake_fs_.Did("replace", kAlertCountCache), !noop);
  }
  // The cache is read on the passes, even though the noop pass does not write it.
  EXPECT_TRUE(fake_fs_.Did("open", kAlertCountCache));
}

TEST_F(CrashCheckTest, InstallAtTheCheckTimeIsAccepted) {
  // With both readings equal to the install time, the install lies inside the window and the
  // trigger's time frame is zero, which is accepted.
  readings_ = {kCheckTime, kCheckTime};
  pm_.installTime = kCheckTime;
  fake_fs_.AddFile(kOssecAlertLog, "");
  auto r = checkAndCountSegfaults(pm_, 0, 48h);
  EXPECT_FALSE(r.error) << r.error.Message();
}

class DowngradeTest : public CrashCheckTest {
 protected:
  // Runs downgrade on the fixture's package manager; the file access goes through the fake that
  // the guards installed.
  platform::Status Run() { return downgrade(kRollback, kMarker, pm_); }
};

TEST_F(DowngradeTest, RollsBackAndLeavesTheMarker) {
  // The trailing newline is trimmed from the version passed to the tool, and the rollback file
  // itself is left as it was.
  fake_fs_.AddFile(kRollback, "0.9-1\n");
  ASSERT_TRUE(Run());
  // The installed version is read before the downgrade so it can be written to the marker
  // afterwards.
  EXPECT_THAT(pm_.calls, ElementsAre("CurrentVersion", "DowngradeToVersion 0.9-1"));
  EXPECT_EQ(fake_fs_.Content(kMarker), "1.0-1");
  EXPECT_EQ(fake_fs_.Content(kRollback), "0.9-1\n");
  EXPECT_THAT(reports_, IsEmpty());
}

// The mere presence of the marker stops the run, even when it is empty; the rollback file is not
// read.
TEST_F(DowngradeTest, MarkerStopsEverything) {
  fake_fs_.AddFile(kMarker, "");
  ASSERT_TRUE(Run());
  EXPECT_THAT(pm_.calls, IsEmpty());
  EXPECT_FALSE(fake_fs_.Did("read", kRollback));
  EXPECT_THAT(Logged(), ElementsAre("package has been already downgraded"));
}

TEST_F(DowngradeTest, UnreadableMarkerStatusCountsAsNoMarker) {
  fake_fs_.AddFile(kMarker, "1.0-1");
  // A failed stat counts as no marker, so the downgrade goes ahead.
  fake_fs_.FailOn("stat", kMarker, EACCES);
  fake_fs_.AddFile(kRollback, "0.9-1");
  ASSERT_TRUE(Run());
  EXPECT_TRUE(pm_.Called("DowngradeToVersion 0.9-1"));
}

TEST_F(DowngradeTest, SkipsWhenTheRollbackVersionIsInstalled) {
  // Whitespace around the rollback version is trimmed before it is compared with the installed
  // one.
  fake_fs_.AddFile(kRollback, " 1.0-1 ");
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fake_fs_.Exists(kMarker));
  EXPECT_THAT(pm_.calls, ElementsAre("CurrentVersion"));
  EXPECT_THAT(Logged(), ElementsAre("skipping downgrade: current version == rollback version: 1.0-1"));
}

TEST_F(DowngradeTest, ErrorsLeaveNoMarker) {
  struct Case {
    std::string name;
    std::function<void(DowngradeTest&)> arrange;
    std::string message;
    bool downgrades;
  };
  const Case cases[] = {
      {"version unknown",
       [](DowngradeTest& t) {
         t.fake_fs_.AddFile(kRollback, "0.9-1");
         t.pm_.current = std::unexpected(platform::Errorf("rpm failed"));
       },
       "failed to get version: rpm failed", false},
      {"no rollback file", [](DowngradeTest&) {},
       std::string("failed to read ") + kRollback + ": open " + kRollback + ": no such file or directory", false},
      {"empty rollback file", [](DowngradeTest& t) { t.fake_fs_.AddFile(kRollback, ""); },
       std::string("missing rollback version in ") + kRollback, false},
      {"installed version too long to record",
       [](DowngradeTest& t) {
         t.fake_fs_.AddFile(kRollback, "0.9-1");
         // One byte more than the 4096 a state file holds, so the run fails before any downgrade.
         t.pm_.current = std::string(4097, '1');
       },
       "installed version is 4097 bytes long, more than the 4096 a state file holds", false},
      {"blank rollback file and a failing tool",
       [](DowngradeTest& t) {
         // A file holding only whitespace passes the check for an empty file and reaches the tool,
         // whose failure is returned.
         t.fake_fs_.AddFile(kRollback, " \n");
         t.pm_.downgradeResult = std::unexpected(platform::Errorf("yum failed"));
       },
       "failed to downgrade: yum failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFileSystem fresh;
    // Assigning into fake_fs_, rather than replacing it, keeps the guards' pointer to it valid.
    fake_fs_ = fresh;
    pm_ = fakes::FakePackageManager();
    c.arrange(*this);
    auto r = Run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // Any call after CurrentVersion means a downgrade was attempted.
    EXPECT_EQ(pm_.calls.size() > 1, c.downgrades);
    EXPECT_FALSE(fake_fs_.Exists(kMarker));
  }
  // The version error carries the cause's text only.
  EXPECT_FALSE(platform::Errorf("failed to get version: %v", {platform::Errorf("x")}).Cause());
  EXPECT_THAT(reports_, IsEmpty());
}

// With no rollback file, the wrapped error still tests as a does-not-exist error.
TEST_F(DowngradeTest, RollbackFileErrorKeepsDoesNotExistReachable) {
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::IsNotExist(r.error()));
}

// A failed marker write is passed to reportError while downgrade still returns success, so the
// downgrade that already ran counts.
TEST_F(DowngradeTest, FailedMarkerWriteIsReportedNotReturned) {
  fake_fs_.AddFile(kRollback, "0.9-1");
  fake_fs_.FailOn("replace", kMarker, ENOSPC);
  ASSERT_TRUE(Run());
  EXPECT_TRUE(pm_.Called("DowngradeToVersion 0.9-1"));
  EXPECT_THAT(reports_,
              ElementsAre(std::string("failed to write version: write ") + kMarker + ": no space left on device"));
}

}  // namespace
}  // namespace watcher
