// ShouldTrigger over a fake file system and a fixed clock, and over real
// files: counting, window, threshold, reader limits, failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "alert_log_generator.h"
#include "fakes/fake_fs.h"
#include "fakes/temp_dir.h"
#include "trigger/alert_reader.h"
#include "trigger/memory_file.h"
#include "trigger/ossec.h"
#include "trigger/plain_alert_reader.h"

namespace trigger {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every Count call stores its log at this one path, replacing the last.
constexpr char kLog[] = "/var/ossec/logs/alerts/alerts.log";
constexpr int64_t kNow = 1710240000;  // 2024-03-12 10:40:00 UTC

// The header carries `at` whole seconds and a point-suffixed id. The default text holds both the
// rule and the module markers, so the record counts whenever `at` lies inside the window.
std::string Alert(int64_t at, std::string_view text = "Rule: 1010 (level 5) -> 'Process segfaulted.'\n"
                                                      "kernel: php-fpm[1]: segfault at 0 error 4 in zavik.so[7f+4a000]\n") {
  return "** Alert " + std::to_string(at) + ".4132: - syslog,errors,\n2024 Mar 12 10:03:17 web01->/var/log/messages\n" +
         std::string(text) + "\n";
}

// `record` padded to exactly `size` bytes.
std::string Padded(std::string record, size_t size) {
  if (record.size() > size) ADD_FAILURE() << "record of " << size << " bytes cannot hold " << record;
  // Padding with 'x' adds no marker and no separator, so only the record's size changes.
  record.append(size - record.size(), 'x');
  return record;
}

// A counted alert of exactly `size` bytes.
std::string AlertOfSize(size_t size) { return Padded(Alert(kNow - 60), size); }

// Members are built in declaration order and destroyed in reverse, so fake_ and now_ outlive the
// guards that point at them.
class OssecTriggerTest : public ::testing::Test {
 protected:
  // Counts `log` with the window starting `window` before kNow.
  uint64_t Count(const std::string& log, nanoseconds window = hours(1)) {
    // Adding at an existing path replaces its content, as the second-call test also relies on.
    fake_.AddFile(kLog, log);
    auto t = NewOssecTrigger(kLog, 50, window);
    auto triggered = t.ShouldTrigger();
    EXPECT_TRUE(triggered) << triggered.error().Message();
    return t.GetCount();
  }

  // The plain reader's count of the same log and window, as a yardstick.
  static uint64_t PlainCount(const std::string& log, nanoseconds window = hours(1)) {
    MemoryFile file(log);
    // duration_cast truncates to whole seconds, so this matches the trigger only for whole-second
    // windows. A record counts when its seconds exceed the start; with hours(1) the start is kNow
    // - 3600.
    return CountPlain(file, kNow - std::chrono::duration_cast<seconds>(window).count());
  }

  fakes::FakeFileSystem fake_;
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_{fs, &fake_};
  platform::Time now_{seconds(kNow)};
  // The lambda reads now_ at each call, so a test that assigns now_ moves the clock for the next
  // ShouldTrigger.
  fakes::ScopedHandle<platform::Clock> now_guard_{now, [this] { return now_; }};
};

TEST_F(OssecTriggerTest, NewTriggerStartsAtZero) { EXPECT_EQ(NewOssecTrigger(kLog, 50, hours(1)).GetCount(), 0u); }

// Both markers must appear, with their exact letter case, anywhere in one record and not broken by
// a line end. "Rule: 10100" counts because it contains the rule marker. The trigger and the plain
// reader must agree on every case.
TEST_F(OssecTriggerTest, CountsRecordsWithBothMarkersAnywhere) {
  const struct {
    const char* name;
    std::string text;
    uint64_t count;
  } kCases[] = {
      {"rule 1010 in the module", "Rule: 1010 (level 5)\nsegfault in zavik.so[7f+4a]\n", 1},
      {"rule 10100 holds the rule marker", "Rule: 10100 (level 4)\nCOMMAND=/usr/bin/install zavik.so\n", 1},
      {"markers in the other order", "zavik.so then Rule: 1010\n", 1},
      {"the module named twice counts once", "Rule: 1010\nzavik.so zavik.so\nzavik.so\n", 1},
      {"rule 1010, another library", "Rule: 1010 (level 5)\nsegfault in libc-2.17.so[7f+1c]\n", 0},
      {"the module under rule 550", "Rule: 550 (level 7)\n'/usr/lib64/php/modules/zavik.so'\n", 0},
      {"the package name, not the module", "Rule: 1010\nUpdated: corvane-php-zavik-2.3.1\n", 0},
      {"markers in other letter cases", "rule: 1010 ZAVIK.SO\nRule: 1010 Zavik.so\n", 0},
      {"a marker broken by a line end", "Rule: 1010\nzavik.\nso\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string log = Alert(kNow - 60, c.text);
    EXPECT_EQ(Count(log), c.count);
    EXPECT_EQ(PlainCount(log), c.count);
  }
  // The markers in the header line itself.
  EXPECT_EQ(Count("** Alert " + std::to_string(kNow - 60) + ": Rule: 1010 zavik.so"), 1u);
}

// With one hour minus 1 ns, the start falls just after kNow - 3600, so the same three count. A
// zero window keeps only the future alert, since kNow is not after itself. Minus 25 hours puts the
// start past the alert a day ahead, leaving none.
TEST_F(OssecTriggerTest, WindowIsStrictlyAfterItsStartAndOpenTowardsTheFuture) {
  const std::string log = Alert(kNow - 3601) + Alert(kNow - 3600) + Alert(kNow - 3599) + Alert(kNow) +
                          Alert(kNow + 86400);
  EXPECT_EQ(Count(log, hours(1)), 3u);  // exactly at the start does not count; the future does
  // A start between two whole seconds: the alert in the second before it is
  // earlier, the next one later.
  EXPECT_EQ(Count(log, hours(1) + std::chrono::milliseconds(500)), 4u);
  EXPECT_EQ(Count(log, hours(1) - nanoseconds(1)), 3u);
  EXPECT_EQ(Count(log, seconds(0)), 1u);
  EXPECT_EQ(Count(log, -hours(25)), 0u);
}

// With now at INT64_MIN ns and a window of INT64_MAX ns, the start lies outside int64 nanoseconds,
// yet it must still fall before both alerts.
TEST_F(OssecTriggerTest, ExtremeTimesCompareExactly) {
  const std::string log = Alert(INT64_MAX) + Alert(0);
  // A window start far before the epoch: both count; nothing overflows.
  EXPECT_EQ(Count(log, nanoseconds(INT64_MAX)), 2u);
  now_ = platform::Time(nanoseconds(INT64_MIN));
  EXPECT_EQ(Count(log, nanoseconds(INT64_MAX)), 2u);
  // A start 292 years on still precedes the largest alert time.
  now_ = platform::Time(nanoseconds(INT64_MAX));
  // Here the start is about 2^64 ns, roughly 1.8e10 seconds, after the epoch. That is later than
  // the alert at 0 and far below the INT64_MAX-second one.
  EXPECT_EQ(Count(log, nanoseconds(INT64_MIN)), 1u);
}

// Triggering needs the count strictly above the threshold: 50 of 50, 1 of 1 and 0 of 0 all stay
// untriggered.
TEST_F(OssecTriggerTest, ThresholdIsExceededOnlyAboveIt) {
  const struct {
    uint64_t threshold;
    int alerts;
    bool triggered;
  } kCases[] = {{50, 50, false}, {50, 51, true}, {0, 0, false}, {0, 1, true}, {1, 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.alerts);
    std::string log;
    for (int i = 0; i < c.alerts; ++i) log += Alert(kNow - 10 - i);
    // This alert, two hours old, lies outside the one-hour window, so the count must equal
    // c.alerts exactly.
    log += Alert(kNow - 7200);  // outside the window
    fake_.AddFile(kLog, log);
    auto t = NewOssecTrigger(kLog, c.threshold, hours(1));
    auto triggered = t.ShouldTrigger();
    ASSERT_TRUE(triggered);
    EXPECT_EQ(*triggered, c.triggered);
    EXPECT_EQ(t.GetCount(), static_cast<uint64_t>(c.alerts));
  }
}

// These records hold both markers but have a point without digits, seconds beyond 64 bits, or no
// number. They are left out without failing the call. The lower-case header is no separator, so
// its text joins the numberless record before it.
TEST_F(OssecTriggerTest, UnreadableAlertsAreSkippedQuietly) {
  const std::string log = Alert(kNow - 60) + "** Alert 12.: Rule: 1010 zavik.so\n" +
                          "** Alert 99999999999999999999: Rule: 1010 zavik.so\n" + "** Alert: Rule: 1010 zavik.so\n" +
                          "** alert " + std::to_string(kNow - 60) + ": Rule: 1010 zavik.so\n";
  EXPECT_EQ(Count(log), 1u);
  EXPECT_EQ(PlainCount(log), 1u);
}

// The reader's limits: a record followed by another fits with the next
// separator in 65,536 bytes, the last one in 65,535. A longer record is
// skipped and counting goes on at the next separator; so are the bytes in
// front of the first separator.
TEST_F(OssecTriggerTest, ReaderLimits) {
  const std::string small = Alert(kNow - 60);
  // 70,000 bytes under another rule and without the module marker, so only its length matters.
  const std::string quoting = Padded(Alert(kNow - 60, "Rule: 31104 (level 6) -> 'Common web attack.'\n"), 70000);
  // 65,528 bytes plus the next 8-byte separator make exactly 65,536, so one more byte is skipped.
  // In the cases with 101 bytes in front, prefix and record overflow together, but the prefix is
  // dropped before the record is judged.
  const struct {
    const char* name;
    std::string log;
    uint64_t count;
  } kCases[] = {
      {"65,528 bytes before another record", small + AlertOfSize(65528) + small, 3},
      {"65,529 bytes before another record is skipped", small + AlertOfSize(65529) + small, 2},
      {"a long record without markers is skipped too", small + quoting + small + small, 3},
      {"two long records in a row", small + AlertOfSize(70000) + AlertOfSize(200000) + small, 2},
      {"a long record first", AlertOfSize(65529) + small, 1},
      {"65,535 bytes at the end", small + AlertOfSize(65535), 2},
      {"65,536 bytes at the end", small + AlertOfSize(65536), 1},
      {"bytes in front and a first record that fits alone", std::string(101, 'p') + AlertOfSize(65428) + small, 2},
      {"bytes in front, a last record that fits alone", std::string(101, 'p') + AlertOfSize(65435), 1},
      {"more than 64 KiB in front of the first separator", std::string(70000, 'p') + small + small, 2},
      {"markers in front of the first separator", "Rule: 1010 zavik.so\n" + small, 1},
      {"no separator at all", "Rule: 1010 zavik.so " + std::to_string(kNow - 60) + ":\n", 0},
      {"only lower-case separators", "** alert " + std::to_string(kNow - 60) + ": Rule: 1010 zavik.so\n", 0},
      {"empty log", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(c.log), c.count);
    EXPECT_EQ(PlainCount(c.log), c.count);
  }
}

// A later call recounts the current file rather than adding to the last count. When open fails,
// the call returns an error and GetCount keeps the last good count.
TEST_F(OssecTriggerTest, SecondCallReplacesTheCountAndAFailedOpenKeepsIt) {
  fake_.AddFile(kLog, Alert(kNow - 1) + Alert(kNow - 2) + Alert(kNow - 3));
  auto t = NewOssecTrigger(kLog, 1, hours(1));
  ASSERT_EQ(t.ShouldTrigger(), true);
  EXPECT_EQ(t.GetCount(), 3u);

  fake_.AddFile(kLog, Alert(kNow - 1));
  ASSERT_EQ(t.ShouldTrigger(), false);
  EXPECT_EQ(t.GetCount(), 1u);

  fake_.FailOn("open", kLog, EACCES);
  auto failed = t.ShouldTrigger();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), std::string("failed to read ossec log: open ") + kLog + ": permission denied");
  // Printed, not wrapped: the chain ends at the message.
  EXPECT_FALSE(failed.error().Cause());
  EXPECT_EQ(t.GetCount(), 1u);
}

// Each window starts exactly at `after`. middle and middle - 1 test the strict comparison at a
// module alert's own second, and start_seconds - 1 takes in the whole log.
TEST_F(OssecTriggerTest, CountsOnGeneratedLogsEqualTheGeneratorsOwn) {
  alertgen::Options options;
  options.target_bytes = 3u << 20;
  options.start_seconds = kNow - 86400;
  options.span_seconds = 86400;
  options.module_share = 0.01;
  std::string log;
  const alertgen::Summary summary = alertgen::Generate(options, [&](std::string_view chunk) { log += chunk; });
  ASSERT_GT(summary.module_alert_seconds.size(), 50u);
  const int64_t middle = summary.module_alert_seconds[summary.module_alert_seconds.size() / 2];
  for (const int64_t after : {options.start_seconds - 1, middle, middle - 1, kNow - 3600, kNow}) {
    SCOPED_TRACE(after);
    EXPECT_EQ(Count(log, seconds(kNow - after)), summary.ModuleAlertsAfter(after));
  }
}

// Real files through the system's file system.
class OssecTriggerOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }

  fakes::TempDir temp_{"ossec_trigger_test"};
  std::string dir_;
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_{fs, &platform::OsFileSystem()};
  fakes::ScopedHandle<platform::Clock> now_guard_{now, [] { return platform::Time(seconds(kNow)); }};
};

TEST_F(OssecTriggerOsTest, MissingFileGivesTheSystemsReason) {
  auto t = NewOssecTrigger(dir_ + "/alerts.log", 50, hours(1));
  auto triggered = t.ShouldTrigger();
  ASSERT_FALSE(triggered);
  EXPECT_EQ(triggered.error().Message(), "failed to read ossec log: open " + dir_ + "/alerts.log: no such file or directory");
  EXPECT_EQ(t.GetCount(), 0u);
}

// Opening a directory succeeds but reading it fails. The call still succeeds with a count of 0,
// which even a zero threshold does not exceed.
TEST_F(OssecTriggerOsTest, DirectoryIsAReadErrorNotAFailure) {
  auto t = NewOssecTrigger(dir_, 0, hours(1));
  auto triggered = t.ShouldTrigger();
  ASSERT_TRUE(triggered) << triggered.error().Message();
  EXPECT_FALSE(*triggered);
  EXPECT_EQ(t.GetCount(), 0u);
}

TEST_F(OssecTriggerOsTest, GeneratedLogOnDisk) {
  alertgen::Options options;
  options.target_bytes = 4u << 20;
  options.start_seconds = kNow - 7200;
  options.span_seconds = 7200;
  options.module_share = 0.005;
  const std::string path = dir_ + "/alerts.log";
  std::ofstream out(path, std::ios::binary);
  const alertgen::Summary summary =
      alertgen::Generate(options, [&](std::string_view chunk) { out.write(chunk.data(), std::ssize(chunk)); });
  out.close();
  // Checked after close, so a failed write or flush stops the test before the trigger reads a
  // short file.
  ASSERT_TRUE(out);
  auto t = NewOssecTrigger(path, 50, hours(1));
  ASSERT_TRUE(t.ShouldTrigger());
  EXPECT_EQ(t.GetCount(), summary.ModuleAlertsAfter(kNow - 3600));
  // A nonzero count shows the window really held module alerts.
  EXPECT_GT(t.GetCount(), 0u);
}

// The hand-written sample log: five rule-1010 segfaults in the module among
// near misses (other libraries, the module under rules 550 and 1002, rule
// 10100 without the module).
TEST(OssecSampleLogTest, CountsTheModulesSegfaultsOnly) {
  const char* shared = std::getenv("WATCHER_SHARED_DIR");
  const std::string path = std::string(shared != nullptr ? shared : WATCHER_DEFAULT_SHARED_DIR) + "/fixtures/ossec-alerts-sample.log";
  if (!std::filesystem::exists(path)) {
    const char* ci = std::getenv("CI");
    // A missing sample fails only when CI is exactly "true" and is skipped otherwise.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "alert-log sample missing: " << path;
    GTEST_SKIP() << "alert-log sample not found at " << path << "; set WATCHER_SHARED_DIR";
  }
  fakes::ScopedHandle<platform::FileSystem*> fs_guard(fs, &platform::OsFileSystem());
  const platform::Time at(seconds(1710250000));  // 2024-03-12 13:26:40 UTC, after the last alert
  fakes::ScopedHandle<platform::Clock> now_guard(now, [at] { return at; });
  const struct {
    int64_t window_start;
    uint64_t count;
  } kCases[] = {
      {0, 5},
      {1710237797, 4},  // 10:03:17, the first segfault itself: not later than the start
      {1710238000, 3},  // 10:06:40: the segfaults at 10:11:02 (libc) and 10:20:31 (opcache) are near misses
      {1710243725, 0},  // 11:42:05, the last one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.window_start);
    // The window is the clock minus the case's start, so the start lands exactly on window_start.
    auto t = NewOssecTrigger(path, 2, at - platform::Time(seconds(c.window_start)));
    auto triggered = t.ShouldTrigger();
    ASSERT_TRUE(triggered) << triggered.error().Message();
    EXPECT_EQ(t.GetCount(), c.count);
    // With threshold 2, only counts of 3 or more trigger.
    EXPECT_EQ(*triggered, c.count > 2);
  }
}

}  // namespace
}  // namespace trigger
