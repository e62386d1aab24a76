// The crash count over the whole window: alerts.log and the rotated day files
// of the earlier days, plain and compressed, over a fake file system, a fixed
// clock and the Berlin time zone (with its daylight saving changes).
#include "trigger/day_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/gzip_text.h"
#include "fakes/log_lines.h"
#include "fakes/temp_dir.h"
#include "fakes/time_zone.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "trigger/memory_file.h"
#include "trigger/ossec.h"
#include "trigger/plain_alert_reader.h"

namespace trigger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDir[] = "/var/ossec/logs/alerts";
constexpr char kLog[] = "/var/ossec/logs/alerts/alerts.log";

std::string DayLog(const char* month_and_day) {
  // "Mar/11" gives ".../2024/Mar/ossec-alerts-11.log".
  const std::string md(month_and_day);
  return std::string(kDir) + "/2024/" + md.substr(0, 3) + "/ossec-alerts-" + md.substr(4) + ".log";
}

// Seconds of a local time in the zone the fixture sets.
int64_t Local(int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

std::string Alert(int64_t at, std::string_view body) {
  return "** Alert " + std::to_string(at) + ".1234: - syslog,errors,\n2024 Mar 12 10:03:17 web01->/var/log/messages\n" +
         std::string(body) + "\n\n";
}

// `n` counted alerts a minute apart from `at` on.
std::string Segfaults(int64_t at, int n) {
  std::string log;
  for (int i = 0; i < n; ++i) {
    log += Alert(at + 60 * i, "Rule: 1010 (level 8) -> 'Process segfaulted.'\nphp-fpm[9]: segfault in zavik.so[7f+4a]");
  }
  return log;
}

// An alert that opens a day's file: not counted, but it dates the file.
std::string Opening(int64_t at) { return Alert(at, "Rule: 5402 (level 3) -> 'Successful sudo to ROOT executed.'"); }

class DayFilesTest : public ::testing::Test {
 protected:
  // Counts with the window from `start` to `now` (seconds).
  uint64_t Count(int64_t now, int64_t start) {
    now_ = platform::Time(std::chrono::seconds(now));
    auto t = NewOssecTrigger(kLog, 50, std::chrono::seconds(now - start));
    auto triggered = t.ShouldTrigger();
    EXPECT_TRUE(triggered) << triggered.error().Message();
    return t.GetCount();
  }

  std::vector<std::string> Logged() const { return fakes::LoggedMessages(log_); }

  // Whether any operation touched a day file of `month_and_day`.
  bool Touched(const char* month_and_day) const {
    const std::string log = DayLog(month_and_day);
    for (const std::string& op : fake_.Log()) {
      if (op.ends_with(" " + log) || op.ends_with(" " + log + ".gz")) return true;
    }
    return false;
  }

  fakes::ScopedTimeZone tz_{"Europe/Berlin"};
  fakes::FakeFileSystem fake_;
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_{fs, &fake_};
  platform::Time now_;
  fakes::ScopedHandle<platform::Clock> now_guard_{now, [this] { return now_; }};
  platform::MemoryLogSink log_;
  platform::ScopedLogSink log_guard_{std::make_unique<platform::MemoryLogSink>(log_)};
};

TEST(DayFilePathTest, FollowsOssecsLayout) {
  const struct {
    Day day;
    const char* path;
  } kCases[] = {
      {Day(std::chrono::year(2024), std::chrono::March, std::chrono::day(5)), "/a/2024/Mar/ossec-alerts-05.log"},
      {Day(std::chrono::year(2023), std::chrono::December, std::chrono::day(31)), "/a/2023/Dec/ossec-alerts-31.log"},
      {Day(std::chrono::year(2025), std::chrono::January, std::chrono::day(1)), "/a/2025/Jan/ossec-alerts-01.log"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DayFilePath("/a", c.day), c.path);
}

TEST_F(DayFilesTest, CountsEveryDayTheWindowTouches) {
  const struct {
    const char* name;
    int64_t now;
    int64_t start;
    uint64_t count;
    std::vector<const char*> read;       // day files opened
    std::vector<const char*> untouched;  // days not even looked at
  } kCases[] = {
      {"no midnight", Local(3, 12, 10, 0), Local(3, 12, 8, 0), 4, {}, {"Mar/11", "Mar/10"}},
      {"one midnight", Local(3, 12, 10, 0), Local(3, 11, 20, 0), 4 + 3 + 20, {"Mar/11.gz"}, {"Mar/10"}},
      {"two midnights", Local(3, 12, 10, 0), Local(3, 10, 20, 0), 4 + 3 + 20 + 10, {"Mar/10", "Mar/11.gz"}, {"Mar/09"}},
      // 23:30 on the 30th to 00:30 on 1 April is 24 hours across the
      // 23-hour 31st: three days.
      {"spring forward", Local(4, 1, 0, 30), Local(3, 30, 23, 30), 2 + 6 + 1, {"Mar/30.gz", "Mar/31.gz"}, {"Mar/29"}},
      // 23:30 on 26 October to 00:30 on the 28th is 26 hours across the
      // 25-hour 27th.
      {"fall back", Local(10, 28, 0, 30), Local(10, 26, 23, 30), 2 + 5 + 1, {"Oct/26", "Oct/27"}, {"Oct/25"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_ = fakes::FakeFileSystem();
    const bool autumn = std::string_view(c.name) == "fall back";
    const bool spring = std::string_view(c.name) == "spring forward";
    if (spring) {
      fake_.AddFile(DayLog("Mar/29") + ".gz", fakes::Gzip(Segfaults(Local(3, 29, 23, 50), 5)));
      fake_.AddFile(DayLog("Mar/30") + ".gz",
                    fakes::Gzip(Segfaults(Local(3, 30, 22, 0), 3) + Segfaults(Local(3, 30, 23, 45), 2)));
      // Either side of the hour that does not exist.
      fake_.AddFile(DayLog("Mar/31") + ".gz",
                    fakes::Gzip(Segfaults(Local(3, 31, 1, 30), 3) + Segfaults(Local(3, 31, 3, 30), 3)));
      fake_.AddFile(kLog, Opening(Local(4, 1, 0, 5)) + Segfaults(Local(4, 1, 0, 10), 1));
    } else if (autumn) {
      fake_.AddFile(DayLog("Oct/25"), Segfaults(Local(10, 25, 23, 50), 5));
      fake_.AddFile(DayLog("Oct/26"), Segfaults(Local(10, 26, 22, 0), 3) + Segfaults(Local(10, 26, 23, 50), 2));
      // 02:30 comes twice: an hour apart.
      const int64_t first_half_past_two = Local(10, 27, 1, 30) + 3600;
      fake_.AddFile(DayLog("Oct/27"), Segfaults(first_half_past_two, 1) + Segfaults(first_half_past_two + 3600, 1) +
                                          Segfaults(Local(10, 27, 23, 0), 3));
      fake_.AddFile(kLog, Opening(Local(10, 28, 0, 5)) + Segfaults(Local(10, 28, 0, 10), 1));
    } else {
      fake_.AddFile(DayLog("Mar/09"), Segfaults(Local(3, 9, 23, 0), 7));
      fake_.AddFile(DayLog("Mar/10"), Segfaults(Local(3, 10, 9, 0), 5) + Segfaults(Local(3, 10, 21, 0), 10));
      fake_.AddFile(DayLog("Mar/11") + ".gz", fakes::Gzip(Segfaults(Local(3, 11, 23, 0), 20)));
      fake_.AddFile(kLog,
                    Opening(Local(3, 12, 0, 10)) + Segfaults(Local(3, 12, 7, 0), 3) + Segfaults(Local(3, 12, 9, 0), 4));
    }
    EXPECT_EQ(Count(c.now, c.start), c.count);
    for (const char* day : c.read) {
      const std::string_view d(day);
      const std::string path = DayLog(std::string(d.substr(0, 6)).c_str()) + (d.ends_with(".gz") ? ".gz" : "");
      EXPECT_TRUE(fake_.Did("open", path)) << path;
    }
    for (const char* day : c.untouched) EXPECT_FALSE(Touched(day)) << day;
    EXPECT_THAT(Logged(), IsEmpty());
  }
}

// Which file of a day is read: the .log where it can be opened, the .gz where
// the .log does not exist.
TEST_F(DayFilesTest, ReadsTheLogOrElseTheCompressedFile) {
  const std::string log = DayLog("Mar/11");
  const std::string gz = log + ".gz";
  const struct {
    const char* name;
    bool has_log;
    bool has_gz;
    const char* fail_op;  // an operation on a path that fails
    std::string fail_path;
    int fail_errno;
    uint64_t count;
    std::vector<std::string> logged;
    bool gz_opened;
  } kCases[] = {
      {"the .log", true, false, nullptr, "", 0, 1 + 5, {}, false},
      {"the .gz", false, true, nullptr, "", 0, 1 + 7, {}, true},
      {"both: the .log", true, true, nullptr, "", 0, 1 + 5, {}, false},
      {"neither", false, false, nullptr, "", 0, 1, {}, false},
      {"the .log goes between the look and the open", true, true, "open", log, ENOENT, 1 + 7, {}, true},
      {"the .log cannot be opened", true, true, "open", log, EACCES, 1,
       {"skipping ossec day file: open " + log + ": permission denied"}, false},
      {"the .gz cannot be looked at", false, true, "stat", gz, EACCES, 1,
       {"skipping ossec day file: stat " + gz + ": permission denied"}, false},
      {"the .log fails while read", true, false, "read", log, EIO, 1,
       {"ossec day file counted up to a read error: read " + log + ": input/output error"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_ = fakes::FakeFileSystem();
    log_ = platform::MemoryLogSink();
    platform::ScopedLogSink sink(std::make_unique<platform::MemoryLogSink>(log_));
    fake_.AddFile(kLog, Opening(Local(3, 12, 0, 10)) + Segfaults(Local(3, 12, 9, 0), 1));
    if (c.has_log) fake_.AddFile(log, Segfaults(Local(3, 11, 21, 0), 5));
    if (c.has_gz) fake_.AddFile(gz, fakes::Gzip(Segfaults(Local(3, 11, 21, 0), 7)));
    if (c.fail_op != nullptr) fake_.FailOn(c.fail_op, c.fail_path, c.fail_errno);
    EXPECT_EQ(Count(Local(3, 12, 10, 0), Local(3, 11, 20, 0)), c.count);
    EXPECT_EQ(Logged(), c.logged);
    EXPECT_EQ(fake_.Did("open", gz), c.gz_opened);
  }
}

TEST_F(DayFilesTest, SkipsWhatIsNoRegularFileWithOneLine) {
  fake_.AddFile(kLog, Opening(Local(3, 12, 0, 10)) + Segfaults(Local(3, 12, 9, 0), 1));
  fake_.AddDir(DayLog("Mar/11"));
  fake_.AddFile(DayLog("Mar/11") + ".gz", fakes::Gzip(Segfaults(Local(3, 11, 21, 0), 7)));
  EXPECT_EQ(Count(Local(3, 12, 10, 0), Local(3, 11, 20, 0)), 1u);
  EXPECT_THAT(Logged(), ElementsAre("skipping ossec day file: open " + DayLog("Mar/11") + ": not a regular file"));
}

// On a quiet host the finished day may be compressed before the new day's
// first event moves alerts.log on: alerts.log then still holds yesterday,
// and yesterday's .gz is the same day.
TEST_F(DayFilesTest, AlertsLogStillHoldingYesterdayIsNotCountedTwice) {
  const std::string yesterday = Opening(Local(3, 11, 0, 1)) + Segfaults(Local(3, 11, 21, 0), 30);
  fake_.AddFile(DayLog("Mar/10") + ".gz", fakes::Gzip(Segfaults(Local(3, 10, 22, 0), 4)));
  fake_.AddFile(DayLog("Mar/11") + ".gz", fakes::Gzip(yesterday));
  fake_.AddFile(kLog, yesterday);
  EXPECT_EQ(Count(Local(3, 12, 0, 5), Local(3, 10, 20, 0)), 30u + 4);
  EXPECT_FALSE(Touched("Mar/11"));

  // Once the day's first event starts the new file, yesterday's .gz counts.
  fake_.AddFile(kLog, Opening(Local(3, 12, 0, 6)) + Segfaults(Local(3, 12, 0, 7), 2));
  EXPECT_EQ(Count(Local(3, 12, 0, 10), Local(3, 10, 20, 0)), 30u + 4 + 2);
  EXPECT_THAT(Logged(), IsEmpty());
}

// alerts.log covers today when no alert in it gives a day.
TEST_F(DayFilesTest, AlertsLogWithoutADatedAlertCoversToday) {
  fake_.AddFile(DayLog("Mar/11") + ".gz", fakes::Gzip(Segfaults(Local(3, 11, 21, 0), 7)));
  for (const std::string& log : {std::string(), std::string("** Alert : no time\n"), std::string(70000, 'x')}) {
    fake_.AddFile(kLog, log);
    EXPECT_EQ(Count(Local(3, 12, 10, 0), Local(3, 11, 20, 0)), 7u);
  }
}

// A damaged day file counts the alerts before the damage.
TEST_F(DayFilesTest, DamagedCompressedFileCountsWhatCameBeforeTheDamage) {
  // Alerts with text that compresses poorly, so that the cut lands among them.
  std::mt19937_64 rng(11);
  std::string day;
  for (int i = 0; i < 400; ++i) {
    std::string noise(200, ' ');
    for (char& ch : noise) ch = "0123456789abcdef"[rng() % 16];
    day += Alert(Local(3, 11, 20, 10) + i, "Rule: 1010 (level 8)\nsegfault in zavik.so " + noise);
  }
  const std::string gz = fakes::Gzip(day);
  const std::string cut = gz.substr(0, gz.size() / 2);
  // What a reader sees of the cut file, counted the plain way.
  std::string text;
  auto reader = platform::NewGzipReader(std::make_unique<MemoryFile>(cut), "cut");
  std::string buf(4096, '\0');
  while (auto n = reader->Read(buf)) {
    if (*n == 0) break;
    text.append(buf, 0, *n);
  }
  MemoryFile plain(text);
  const uint64_t before_damage = CountPlain(plain, Local(3, 11, 20, 0));
  ASSERT_GT(before_damage, 0u);
  ASSERT_LT(before_damage, 400u);

  fake_.AddFile(kLog, Opening(Local(3, 12, 0, 10)));
  fake_.AddFile(DayLog("Mar/11") + ".gz", cut);
  EXPECT_EQ(Count(Local(3, 12, 10, 0), Local(3, 11, 20, 0)), before_damage);
  EXPECT_THAT(Logged(), ElementsAre("ossec day file counted up to a read error: read " + DayLog("Mar/11") +
                                    ".gz: unexpected end of compressed data"));
}

TEST_F(DayFilesTest, LongRecordInACompressedFileIsSkipped) {
  const std::string quoting =
      Alert(Local(3, 11, 21, 0), "Rule: 31104 (level 6) -> 'Web attack.'\nGET /?q=" + std::string(70000, 'A'));
  fake_.AddFile(kLog, Opening(Local(3, 12, 0, 10)));
  fake_.AddFile(DayLog("Mar/11") + ".gz",
                fakes::Gzip(Segfaults(Local(3, 11, 20, 30), 2) + quoting + Segfaults(Local(3, 11, 22, 0), 3)));
  EXPECT_EQ(Count(Local(3, 12, 10, 0), Local(3, 11, 20, 0)), 5u);
}

// A day file that is alerts.log itself (a hard link) is counted once.
TEST(DayFilesOsTest, DayFileThatIsAlertsLogItselfCountsOnce) {
  fakes::ScopedTimeZone tz("Europe/Berlin");
  fakes::TempDir temp("day_files_test");
  fakes::ScopedHandle<platform::FileSystem*> fs_guard(fs, &platform::OsFileSystem());
  const int64_t at = Local(3, 12, 10, 0);
  fakes::ScopedHandle<platform::Clock> now_guard(now, [at] { return platform::Time(std::chrono::seconds(at)); });
  const std::string log = temp.path() + "/alerts.log";
  {
    // No dated alert in its first 64 KiB: it is taken for today's.
    std::ofstream out(log, std::ios::binary);
    out << "** Alert : undated\n" << std::string(70000, 'x') << Segfaults(Local(3, 11, 21, 0), 3);
  }
  std::filesystem::create_directories(temp.path() + "/2024/Mar");
  std::filesystem::create_hard_link(log, temp.path() + "/2024/Mar/ossec-alerts-11.log");
  auto t = NewOssecTrigger(log, 50, std::chrono::hours(20));
  ASSERT_TRUE(t.ShouldTrigger());
  EXPECT_EQ(t.GetCount(), 3u);
}

}  // namespace
}  // namespace trigger
