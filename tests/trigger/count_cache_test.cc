// The alert count cache: its text form, and the trigger reading each rotated
// day file once through it, over a fake file system and a fixed clock.
#include "trigger/count_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/gzip_text.h"
#include "fakes/log_lines.h"
#include "fakes/time_zone.h"
#include "platform/log.h"
#include "trigger/ossec.h"

namespace trigger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kLog[] = "/var/ossec/logs/alerts/alerts.log";
constexpr char kMar10[] = "/var/ossec/logs/alerts/2024/Mar/ossec-alerts-10.log";
constexpr char kMar11[] = "/var/ossec/logs/alerts/2024/Mar/ossec-alerts-11.log.gz";
constexpr char kCacheDir[] = "/var/lib/zavik-pkg-watcher";
constexpr char kCache[] = "/var/lib/zavik-pkg-watcher/alert-counts";

// The text form with its end line, for texts a test writes by hand.
std::string WithEnd(std::string body) {
  char end[16];
  const uLong crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  std::snprintf(end, sizeof end, "end %08lx\n", crc);
  return body + end;
}

TEST(CountCacheTextTest, DecodesWhatItEncodes) {
  const std::vector<CachedDayFile> kEntries[] = {
      {},
      {{{2049, 131077, 81920, 1710198000123456789}, {{1710183600, 3}, {1710183660, 1}, {1710269999, 40}}}},
      {{{1, 2, 0, -5}, {}},
       {{UINT64_MAX, UINT64_MAX, INT64_MAX, INT64_MIN}, {{0, UINT64_MAX}, {INT64_MAX, 1}}},
       {{7, 8, 9, 10}, {{12, 1}}}},
  };
  for (const auto& entries : kEntries) {
    SCOPED_TRACE(entries.size());
    const std::string text = EncodeCountCache(entries);
    EXPECT_TRUE(text.starts_with("zavik-pkg-watcher alert counts 1\n"));
    auto decoded = DecodeCountCache(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, entries);
  }
  // The day line holds four numbers and then the count of seconds (2). The seconds line gives the
  // first second in full and each later one as a gap from the one before (1710183660 - 1710183600
  // = 60), each followed by its count.
  EXPECT_EQ(EncodeCountCache({{{2049, 131077, 81920, 99}, {{1710183600, 3}, {1710183660, 1}}}}),
            WithEnd("zavik-pkg-watcher alert counts 1\nday 2049 131077 81920 99 2\n1710183600 3 60 1\n"));
}

// Each hand-written case below gets a valid end line from WithEnd, so it is refused for its
// content alone. A gap of 0 repeats a second, and a gap of 1 after 9223372036854775807 passes the
// largest int64_t.
TEST(CountCacheTextTest, RefusesDamagedText) {
  const std::string good = EncodeCountCache({{{2049, 131077, 81920, 99}, {{1710183600, 3}, {1710183660, 1}}}});
  std::string flipped = good;
  // Turns 131077 into 231077 while the end line keeps the old checksum, so only the checksum can
  // refuse this text.
  flipped[good.find("131077")] = '2';
  const std::string head = "zavik-pkg-watcher alert counts 1\n";
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut before the end line", good.substr(0, good.find("end "))},
      {"a digit changed", flipped},
      {"bytes after the end line", good + "\n"},
      {"another version", WithEnd("zavik-pkg-watcher alert counts 2\n")},
      {"no seconds line", WithEnd(head + "day 1 2 3 4 0\n")},
      {"a second given twice", WithEnd(head + "day 1 2 3 4 2\n10 1 0 1\n")},
      {"a count of zero", WithEnd(head + "day 1 2 3 4 1\n10 0\n")},
      {"fewer seconds than said", WithEnd(head + "day 1 2 3 4 2\n10 1\n")},
      {"more seconds than said", WithEnd(head + "day 1 2 3 4 1\n10 1 5 1\n")},
      {"seconds past the largest", WithEnd(head + "day 1 2 3 4 2\n9223372036854775807 1 1 1\n")},
      {"a negative second", WithEnd(head + "day 1 2 3 4 1\n-10 1\n")},
      {"a negative size", WithEnd(head + "day 1 2 -3 4 0\n\n")},
      {"a plus sign", WithEnd(head + "day +1 2 3 4 0\n\n")},
      {"two spaces", WithEnd(head + "day 1  2 3 4 0\n\n")},
      {"a number too large", WithEnd(head + "day 18446744073709551616 2 3 4 0\n\n")},
      {"more seconds than a file may have", WithEnd(head + "day 1 2 3 4 999999999\n")},
      {"a line of something else", WithEnd(head + "night 1 2 3 4 0\n\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeCountCache(c.text));
  }
  // Unlike the third number of a day line, which is refused when negative, the fourth may be
  // negative.
  EXPECT_TRUE(DecodeCountCache(WithEnd(head + "day 1 2 3 -4 0\n\n")));
}

TEST(CountCacheTextTest, LeavesOutTheEntriesThatPassTheLimit) {
  const std::vector<CachedDayFile> entries = {{{1, 1, 1, 1}, {{100, 1}}}, {{2, 2, 2, 2}, {{200, 2}}}};
  const std::string both = EncodeCountCache(entries);
  // The second argument caps the text's size in bytes. One byte short of the full text drops the
  // later entry, and what remains still decodes with its own end line.
  auto one = DecodeCountCache(EncodeCountCache(entries, both.size() - 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<CachedDayFile>(entries.begin(), entries.begin() + 1));
}

// tm_mon 2 is March, and tm_isdst -1 leaves daylight saving to mktime, which reads the zone that
// tz_ sets.
int64_t Local(int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

// Each alert names rule 1010 and zavik.so, and its header second is `at` plus 60 per alert before
// it.
std::string Segfaults(int64_t at, int n) {
  std::string log;
  for (int i = 0; i < n; ++i) {
    log += "** Alert " + std::to_string(at + 60 * i) +
           ".77: - syslog,errors,\nRule: 1010 (level 8) -> 'Process segfaulted.'\nsegfault in zavik.so[7f+4a]\n\n";
  }
  return log;
}

class CountCacheTest : public ::testing::Test {
 protected:
  // All members, tz_ among them, are constructed before this body runs, so Local already reads
  // Berlin time here.
  CountCacheTest() {
    // Today is 12 March; the day files of the 10th and 11th hold alerts.
    fake_.AddFile(kLog, Segfaults(Local(12, 0, 10), 2));
    fake_.AddFile(kMar10, Segfaults(Local(10, 21, 0), 10));
    fake_.AddFile(kMar11, fakes::Gzip(Segfaults(Local(11, 12, 0), 20)));
  }

  // Counts from `start` to 12 March 10:00.
  uint64_t Count(int64_t start, bool write = true) {
    const int64_t at = Local(12, 10, 0);
    now_ = platform::Time(std::chrono::seconds(at));
    // The window is `at - start` seconds long, so it begins at `start`. The expectations below
    // show that an alert exactly at `start` is left out.
    auto t = NewOssecTrigger(kLog, 50, std::chrono::seconds(at - start));
    // With `write` false the state file is still read, but it is never replaced.
    t.UseCountCache(kCache, write);
    auto triggered = t.ShouldTrigger();
    EXPECT_TRUE(triggered) << triggered.error().Message();
    return t.GetCount();
  }

  // The files opened since the last call.
  std::vector<std::string> Opened() {
    std::vector<std::string> opened;
    const auto& ops = fake_.Log();
    // seen_ is a cursor into the fake file system's operation log, so each call reports only the
    // opens that came after the previous call.
    for (size_t i = seen_; i < ops.size(); ++i) {
      if (ops[i].starts_with("open ")) opened.push_back(ops[i].substr(5));
    }
    seen_ = ops.size();
    return opened;
  }
  bool Replaced() {
    const auto& ops = fake_.Log();
    bool replaced = false;
    // Replaced keeps its own cursor, so calling Opened does not consume the operations it looks
    // at, and the reverse holds too.
    for (size_t i = replaced_seen_; i < ops.size(); ++i) replaced |= ops[i] == std::string("replace ") + kCache;
    replaced_seen_ = ops.size();
    return replaced;
  }

  std::vector<std::string> Logged() const { return fakes::LoggedMessages(log_); }

  fakes::ScopedTimeZone tz_{"Europe/Berlin"};
  fakes::FakeFileSystem fake_;
  // Declared after fake_, so it points at an object that already exists and is destroyed before
  // that object.
  fakes::ScopedHandle<platform::FileSystem*> fs_guard_{fs, &fake_};
  platform::Time now_;
  // The clock returns now_, which Count sets before each trigger run.
  fakes::ScopedHandle<platform::Clock> now_guard_{now, [this] { return now_; }};
  platform::MemoryLogSink log_;
  platform::ScopedLogSink log_guard_{std::make_unique<platform::MemoryLogSink>(log_)};
  size_t seen_ = 0;
  size_t replaced_seen_ = 0;
};

TEST_F(CountCacheTest, DayFilesAreReadOnceAndAnyWindowIsAnsweredExactly) {
  // Only /var/lib exists, so the state directory has to be created by the code, with mode 0700.
  // The first run opens the absent state file and then both day files.
  fake_.StrictDirectories();
  fake_.AddDir("/var/lib");
  EXPECT_EQ(Count(Local(10, 20, 0)), 2u + 10 + 20);
  EXPECT_THAT(Opened(), ElementsAre(kLog, kCache, kMar10, kMar11));
  EXPECT_TRUE(Replaced());
  EXPECT_EQ(fake_.Mode(kCache), 0600u);
  EXPECT_EQ(fake_.DirMode(kCacheDir), 0700u);

  // The steady state: alerts.log and the state file, nothing else.
  const struct {
    int64_t start;
    uint64_t count;
  } kWindows[] = {
      {Local(10, 20, 0), 2 + 10 + 20},
      {Local(10, 21, 0), 2 + 9 + 20},       // exactly at an alert: not counted
      {Local(10, 21, 4) + 30, 2 + 5 + 20},  // between two alerts
      {Local(10, 23, 59), 2 + 20},
  };
  // The 10th's alerts run from 21:00 to 21:09. A start of 21:04:30 leaves 21:05 to 21:09, which is
  // five, and a start of 23:59 leaves none. Each answer comes from the stored seconds, with no day
  // file opened.
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.start);
    EXPECT_EQ(Count(w.start), w.count);
    EXPECT_THAT(Opened(), ElementsAre(kLog, kCache));
    EXPECT_FALSE(Replaced());
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CountCacheTest, AChangedDayFileIsReadAgain) {
  Count(Local(10, 20, 0));
  const struct {
    const char* name;
    std::function<void()> change;
    uint64_t count;
  } kCases[] = {
      {"grown", [&] { fake_.AddFile(kMar10, Segfaults(Local(10, 21, 0), 11)); }, 2 + 11 + 20},
      {"same size, new time",
       [&] {
         // Moving the alerts to 22:00 keeps every line's length, so the size is unchanged. Only
         // the time that Touch sets can show the change.
         fake_.AddFile(kMar10, Segfaults(Local(10, 22, 0), 11));
         fake_.Touch(kMar10, platform::Time(std::chrono::seconds(5)));
       },
       2 + 11 + 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Discards the operations of earlier runs, so the checks below see only this case.
    Opened();
    Replaced();
    c.change();
    EXPECT_EQ(Count(Local(10, 20, 0)), c.count);
    EXPECT_THAT(Opened(), ElementsAre(kLog, kCache, kMar10));
    EXPECT_TRUE(Replaced());
    // The entry written by the run above now matches, so the day file is not opened again.
    EXPECT_EQ(Count(Local(10, 20, 0)), c.count);
    EXPECT_THAT(Opened(), ElementsAre(kLog, kCache));
  }
}

TEST_F(CountCacheTest, AnUntrustedStateFileIsIgnoredAndReplaced) {
  // The first run fills the state file. Every case below must end with exactly this text.
  const std::string good = [&] {
    Count(Local(10, 20, 0));
    return fake_.Content(kCache);
  }();
  const uid_t other = ::geteuid() + 1;
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    uid_t owner;
    const char* why;  // of the log line; null: ignored quietly
  } kCases[] = {
      {"damaged", good.substr(0, good.size() / 2), 0600, ::geteuid(), ": damaged"},
      {"oversized", std::string(kMaxCountCacheBytes + 1, 'x'), 0600, ::geteuid(), ": larger than 16777216 bytes"},
      {"another owner", good, 0600, other, ": open to other users"},
      {"writable by others", good, 0602, ::geteuid(), ": open to other users"},
      {"missing", "", 0, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null `why` marks the case where the state file is removed rather than written.
    if (c.why == nullptr) {
      fake_.Remove(kCache);
    } else {
      fake_.AddFile(kCache, c.content, c.mode);
      fake_.SetOwner(kCache, c.owner);
    }
    // A fresh sink for each case, so Logged shows only this case's line.
    log_ = platform::MemoryLogSink();
    platform::ScopedLogSink sink(std::make_unique<platform::MemoryLogSink>(log_));
    Opened();
    Replaced();
    EXPECT_EQ(Count(Local(10, 20, 0)), 2u + 10 + 20);
    EXPECT_THAT(Opened(), ElementsAre(kLog, kCache, kMar10, kMar11));
    EXPECT_TRUE(Replaced());
    if (c.why == nullptr) {
      EXPECT_THAT(Logged(), IsEmpty());
    } else {
      EXPECT_THAT(Logged(), ElementsAre(std::string("ignoring alert count cache: ") + kCache + c.why));
    }
    // The rewritten file equals the first run's text byte for byte, and its mode is set back to
    // 0600.
    EXPECT_EQ(fake_.Content(kCache), good);
    EXPECT_EQ(fake_.Mode(kCache), 0600u);
  }
}

TEST_F(CountCacheTest, WithoutWritingTheStateFileIsStillRead) {
  Count(Local(10, 20, 0));
  // The 10th's file grows to 11 alerts. With writing off it is read again, while the .gz still
  // matches its stored entry and is not opened.
  fake_.AddFile(kMar10, Segfaults(Local(10, 21, 0), 11));
  Opened();
  Replaced();
  // Read: the .gz is not; not written, though the .log changed.
  EXPECT_EQ(Count(Local(10, 20, 0), /*write=*/false), 2u + 11 + 20);
  EXPECT_THAT(Opened(), ElementsAre(kLog, kCache, kMar10));
  EXPECT_FALSE(Replaced());
}

TEST_F(CountCacheTest, KeepsOnlyTheDayFilesOfTheWindow) {
  Count(Local(10, 20, 0));
  const std::string both = fake_.Content(kCache);
  Replaced();
  // Starting at 12:10 on the 11th leaves that day's alerts from 12:11 to 12:19, which is nine,
  // plus two from alerts.log. The 10th falls outside the window, so its entry is dropped.
  EXPECT_EQ(Count(Local(11, 12, 10)), 2u + 9);
  EXPECT_TRUE(Replaced());
  auto kept = DecodeCountCache(fake_.Content(kCache));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  // The kept entry holds all twenty seconds of the file, not only the nine inside the window.
  EXPECT_EQ(kept->front().seconds.size(), 20u);
  EXPECT_LT(fake_.Content(kCache).size(), both.size());
  // A window within today needs no day file: the state file is left alone.
  Opened();
  // A start of 00:00 on the 12th leaves only alerts.log's two alerts, at 00:10 and 00:11.
  EXPECT_EQ(Count(Local(12, 0, 0)), 2u);
  EXPECT_THAT(Opened(), ElementsAre(kLog));
  EXPECT_FALSE(Replaced());
}

TEST_F(CountCacheTest, DamagedDayFileIsNotKept) {
  const std::string gz = fake_.Content(kMar11);
  // Drops the last four bytes, which the gzip format gives to the trailer's length field.
  fake_.AddFile(kMar11, gz.substr(0, gz.size() - 4));
  Count(Local(10, 20, 0));
  auto kept = DecodeCountCache(fake_.Content(kCache));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  // Only the 10th's entry, with its ten seconds, is stored. The damaged .gz gets none.
  EXPECT_EQ(kept->front().seconds.size(), 10u);
  Opened();
  Count(Local(10, 20, 0));
  // With no stored entry, the .gz is opened again on the next run.
  EXPECT_THAT(Opened(), ElementsAre(kLog, kCache, kMar11));
}

TEST_F(CountCacheTest, ADirectoryOpenToOthersIsNotWrittenIn) {
  // With the directory open to all users, the state file is not written and one line is logged.
  // The count stays exact.
  fake_.AddDir(kCacheDir, 0777);
  EXPECT_EQ(Count(Local(10, 20, 0)), 2u + 10 + 20);
  EXPECT_FALSE(fake_.Exists(kCache));
  EXPECT_THAT(Logged(), ElementsAre(std::string("failed to write alert count cache: ") + kCacheDir +
                                    ": directory open to other users"));
}

TEST_F(CountCacheTest, AFailedWriteIsLogged) {
  // The replace fails with ENOSPC. The count is unaffected, and the logged line names the write.
  fake_.FailOn("replace", kCache, ENOSPC);
  EXPECT_EQ(Count(Local(10, 20, 0)), 2u + 10 + 20);
  EXPECT_THAT(Logged(), ElementsAre(std::string("failed to write alert count cache: write ") + kCache +
                                    ": no space left on device"));
}

}  // namespace
}  // namespace trigger
