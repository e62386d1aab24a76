// The alert-log record reader and the timestamp parser.
//
// The first byte picks the size of the file's reads, the time frame and how
// the log is compressed; the rest is the log. Invariants: the step-by-step
// plain reader delivers the records that the size rule keeps of the whole
// log; the fast reader hands over the plain reader's module records at every
// block size and read size, from the log as it is and from the log gzipped
// (in one member or two, at any level); a day file's alerts are the same
// compressed or not; the trigger counts what the plain reader counts, with
// the log as alerts.log and as a day file, plain and through the gzip path,
// read or answered from the count cache; a parsed timestamp is the header's
// number.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fakes/fake_fs.h"
#include "fakes/gzip_text.h"
#include "platform/gzip.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/day_files.h"
#include "trigger/memory_file.h"
#include "trigger/ossec.h"
#include "trigger/plain_alert_reader.h"

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr int64_t kNowSeconds = 1710240000;
constexpr char kDir[] = "/var/ossec/logs/alerts";
constexpr char kLog[] = "/var/ossec/logs/alerts/alerts.log";
constexpr char kCache[] = "/var/lib/zavik-pkg-watcher/alert-counts";

void CheckPlainRecords(const std::string& log) {
  trigger::MemoryFile file(log);
  const std::vector<std::string> records = trigger::ReadAlertRecordsPlain(file);
  // The step-by-step reader delivers what the size rule keeps of the log.
  FUZZ_CHECK(records == trigger::RecordsBySize(log));
  for (const std::string& r : records) {
    FUZZ_CHECK(!r.empty());
    // Each from a separator (or the whole of a log without one), holding no
    // later one.
    FUZZ_CHECK(r.starts_with(trigger::kAlertSeparator) || r == log);
    FUZZ_CHECK(r.find(trigger::kAlertSeparator, 1) == std::string::npos);
    FUZZ_CHECK(r.size() < trigger::kMaxUnconsumed);

    const auto at = trigger::parseAlertTimestamp(r);
    if (!at) continue;
    FUZZ_CHECK(r.starts_with(trigger::kAlertSeparator));
    const std::string digits = std::to_string(at->time_since_epoch().count());
    const size_t where = r.find(digits);
    FUZZ_CHECK(where != std::string::npos);
    for (size_t i = trigger::kAlertSeparator.size(); i < where; ++i) {
      FUZZ_CHECK(r[i] == '0' || static_cast<unsigned char>(r[i]) <= ' ' || static_cast<unsigned char>(r[i]) >= 0x80);
    }
  }
}

void CheckFastReader(const std::string& log, size_t max_read) {
  trigger::MemoryFile plain_file(log);
  const std::vector<std::string> expected = trigger::ModuleRecordsPlain(plain_file);
  std::vector<size_t> blocks = {64, 4096, trigger::kReadBlockSize};
  if (log.size() < 20000) blocks.insert(blocks.end(), {1, 7, 8, 9});
  for (const size_t block : blocks) {
    trigger::MemoryFile file(log, max_read);
    FUZZ_CHECK(trigger::ModuleRecordsFast(file, block) == expected);
  }
}

// The log as a rotated day file: gzipped whole, or in two members cut at a
// third of it (gzip reads members one after another as one text).
std::string Compressed(const std::string& log, bool two_members, int level) {
  if (!two_members) return fakes::Gzip(log, level);
  const size_t cut = log.size() / 3;
  const std::string_view text(log);
  return fakes::Gzip(text.substr(0, cut), level) + fakes::Gzip(text.substr(cut), level);
}

void CheckGzipPath(const std::string& log, size_t max_read, bool two_members, int level) {
  const std::string gz = Compressed(log, two_members, level);
  const auto gzipped = [&] {
    return platform::NewGzipReader(std::make_unique<trigger::MemoryFile>(gz, max_read), "ossec-alerts-11.log.gz");
  };
  trigger::MemoryFile plain_file(log);
  const std::vector<std::string> expected = trigger::ModuleRecordsPlain(plain_file);
  std::vector<size_t> blocks = {trigger::kReadBlockSize};
  if (log.size() < 20000) blocks.push_back(64);
  for (const size_t block : blocks) FUZZ_CHECK(trigger::ModuleRecordsFast(*gzipped(), block) == expected);

  const int64_t window_start = kNowSeconds - 3600;
  trigger::MemoryFile plain(log);
  const trigger::DayFileAlerts want = trigger::ReadDayFileAlerts(plain, window_start);
  const trigger::DayFileAlerts got = trigger::ReadDayFileAlerts(*gzipped(), window_start);
  FUZZ_CHECK(!want.read_error && !got.read_error);
  FUZZ_CHECK(got.in_window == want.in_window && got.seconds == want.seconds && got.complete == want.complete);
}

// The log as the day file of the window's first day, plain and through the
// gzip path, with alerts.log empty two days later: the count is what the log
// gives as alerts.log, and a second run gives it from the count cache
// without reading the day file again.
void CheckDayFile(const std::string& log, int64_t after, uint64_t expected) {
  // Where now lies two days on, within the clock's range.
  if (after < 0 || after > 8'000'000'000) return;
  const int64_t later = after + 2 * 86400;
  const auto first = trigger::LocalDay(after + 1);
  FUZZ_CHECK(first.has_value());
  for (const bool gz : {false, true}) {
    const std::string path = trigger::DayFilePath(kDir, *first) + (gz ? ".gz" : "");
    fakes::FakeFileSystem fake;
    fake.AddFile(kLog, "");
    fake.AddFile(path, gz ? fakes::Gzip(log) : log);
    trigger::fs = &fake;
    trigger::now = [later] { return platform::Time(std::chrono::seconds(later)); };
    for (int run = 0; run < 2; ++run) {
      auto t = trigger::NewOssecTrigger(kLog, 50, std::chrono::seconds(later - after));
      t.UseCountCache(kCache, true);
      FUZZ_CHECK(t.ShouldTrigger().has_value());
      FUZZ_CHECK(t.GetCount() == expected);
    }
    size_t opens = 0;
    for (const std::string& op : fake.Log()) opens += op == "open " + path ? 1 : 0;
    FUZZ_CHECK(opens == 1);
  }
}

void CheckCount(const std::string& log, nanoseconds frame) {
  fakes::FakeFileSystem fake;
  fake.AddFile(kLog, log);
  trigger::fs = &fake;
  const platform::Time at{std::chrono::seconds(kNowSeconds)};
  trigger::now = [at] { return at; };
  auto t = trigger::NewOssecTrigger(kLog, 50, frame);
  const auto triggered = t.ShouldTrigger();
  FUZZ_CHECK(triggered.has_value());
  FUZZ_CHECK(*triggered == (t.GetCount() > 50));
  // The second that holds now - frame, where the subtraction stays in range.
  int64_t after = 0;
  const int64_t frame_s = std::chrono::ceil<std::chrono::seconds>(frame).count();
  if (__builtin_sub_overflow(kNowSeconds, frame_s, &after)) return;
  trigger::MemoryFile file(log);
  FUZZ_CHECK(trigger::CountPlain(file, after) == t.GetCount());
  CheckDayFile(log, after, t.GetCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Day files are named by the local day.
  static const bool utc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
  }();
  (void)utc;
  static constexpr size_t kReadSizes[] = {trigger::MemoryFile::kNever, 1, 7, 4096};
  static constexpr nanoseconds kFrames[] = {hours(1), hours(48), nanoseconds(0), nanoseconds(-1),
                                            nanoseconds(std::numeric_limits<int64_t>::max()),
                                            nanoseconds(std::numeric_limits<int64_t>::min()), nanoseconds(1500000000),
                                            hours(-48)};
  const uint8_t knobs = data[0];
  const std::string log(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckPlainRecords(log);
  const size_t max_read = kReadSizes[knobs & 3];
  // Reads of one byte over a large log are slow and teach nothing new.
  if (max_read == trigger::MemoryFile::kNever || log.size() < 20000) CheckFastReader(log, max_read);
  CheckCount(log, kFrames[(knobs >> 2) & 7]);
  static constexpr int kLevels[] = {Z_DEFAULT_COMPRESSION, 1, 9, 0};
  CheckGzipPath(log, max_read == 1 && log.size() >= 20000 ? trigger::MemoryFile::kNever : max_read, (knobs & 32) != 0,
                kLevels[(knobs >> 6) & 3]);
  return 0;
}
