// The alert count cache's state file.
//
// The first byte says whether the rest gets its check line appended (which
// random bytes would almost never carry), whether the first entry is made to
// name the day file the trigger looks at, and the file's mode; the rest is
// the state file. Invariants: a text that decodes holds, per day file,
// ascending distinct seconds with counts above 0, and encodes, in at most
// its own length, to a text that decodes to the same; the state file loads
// to exactly that when only its owner may write it, and to nothing
// otherwise; a trigger that finds its day file in the cache counts the kept
// seconds after the window start and never opens the day file; the state
// file it leaves decodes and keeps that day file alone.
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fakes/fake_fs.h"
#include "platform/log.h"
#include "trigger/count_cache.h"
#include "trigger/day_files.h"
#include "trigger/ossec.h"

namespace {

constexpr char kDir[] = "/var/ossec/logs/alerts";
constexpr char kLog[] = "/var/ossec/logs/alerts/alerts.log";
constexpr char kCache[] = "/var/lib/zavik-pkg-watcher/alert-counts";
constexpr int64_t kWindowStart = 1710200000;
// An alert of the module in the window, and one before it.
constexpr char kDayLog[] =
    "** Alert 1710200100.4132: - syslog,errors,\n2024 Mar 11 23:35:00 web01->/var/log/messages\n"
    "Rule: 1010 (level 5) -> 'Process segfaulted.'\n"
    "kernel: php-fpm[1]: segfault at 0 error 4 in zavik.so[7f+4a000]\n\n"
    "** Alert 1710199000.4133: - syslog,errors,\n2024 Mar 11 23:16:40 web01->/var/log/messages\n"
    "Rule: 1010 (level 5) -> 'Process segfaulted.'\n"
    "kernel: php-fpm[2]: segfault at 0 error 4 in zavik.so[7f+4a000]\n\n";

std::string WithCheck(std::string body) {
  const uLong crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  char end[16];
  std::snprintf(end, sizeof end, "end %08lx\n", crc);
  return body + end;
}

void CheckEntries(const std::vector<trigger::CachedDayFile>& entries) {
  for (const trigger::CachedDayFile& e : entries) {
    FUZZ_CHECK(e.seconds.size() <= trigger::kMaxDistinctSeconds);
    for (size_t i = 0; i < e.seconds.size(); ++i) {
      FUZZ_CHECK(e.seconds[i].count > 0);
      if (i > 0) FUZZ_CHECK(e.seconds[i - 1].second < e.seconds[i].second);
    }
  }
}

uint64_t KeptAfter(const std::vector<trigger::SecondCount>& seconds, int64_t start) {
  uint64_t n = 0;
  for (const trigger::SecondCount& s : seconds) n += s.second > start ? s.count : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Day files are named by the local day.
  static const bool once = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    platform::SetLogSink(nullptr);
    return true;
  }();
  static_cast<void>(once);
  static constexpr mode_t kModes[] = {0600, 0644, 0620, 0602};
  const uint8_t knobs = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (knobs & 1) text = WithCheck(std::move(text));

  std::optional<std::vector<trigger::CachedDayFile>> entries = trigger::DecodeCountCache(text);
  if (entries) {
    CheckEntries(*entries);
    const std::string again = trigger::EncodeCountCache(*entries);
    FUZZ_CHECK(again.size() <= text.size());
    FUZZ_CHECK(trigger::DecodeCountCache(again) == entries);
  }

  // The day file the trigger needs, and alerts.log, which holds nothing yet.
  fakes::FakeFileSystem fake;
  const int64_t now_s = kWindowStart + 2 * 86400;
  const auto first = trigger::LocalDay(kWindowStart + 1);
  FUZZ_CHECK(first.has_value());
  const std::string day_path = trigger::DayFilePath(kDir, *first);
  fake.AddFile(kLog, "");
  fake.AddFile(day_path, kDayLog);
  const auto day_info = fake.Stat(day_path);
  FUZZ_CHECK(day_info.has_value());
  const trigger::DayFileKey day_key = trigger::KeyOf(*day_info);
  // The first entry made to name that day file.
  const bool names_day = entries && !entries->empty() && (knobs & 2) != 0;
  if (names_day) {
    (*entries)[0].key = day_key;
    for (size_t i = 1; i < entries->size(); ++i) {
      if ((*entries)[i].key == day_key) (*entries)[i].key.inode ^= 1;
    }
    text = trigger::EncodeCountCache(*entries);
    FUZZ_CHECK(trigger::DecodeCountCache(text) == entries);
  }
  const mode_t mode = kModes[(knobs >> 2) & 3];
  fake.AddFile(kCache, text, mode);
  trigger::fs = &fake;

  const bool trusted = (mode & 022) == 0 && text.size() <= trigger::kMaxCountCacheBytes;
  const std::vector<trigger::CachedDayFile> loaded = trigger::LoadCountCache(kCache);
  FUZZ_CHECK(loaded == (trusted && entries ? *entries : std::vector<trigger::CachedDayFile>()));

  trigger::now = [now_s] { return platform::Time(std::chrono::seconds(now_s)); };
  auto t = trigger::NewOssecTrigger(kLog, 50, std::chrono::seconds(now_s - kWindowStart));
  t.UseCountCache(kCache, true);
  FUZZ_CHECK(t.ShouldTrigger().has_value());
  const bool from_cache = names_day && trusted;
  FUZZ_CHECK(t.GetCount() == (from_cache ? KeptAfter((*entries)[0].seconds, kWindowStart) : 1u));
  FUZZ_CHECK(fake.Did("open", day_path) == !from_cache);

  // What the run leaves: the one day file it used, as kept or as read.
  const auto left = trigger::DecodeCountCache(fake.Content(kCache));
  FUZZ_CHECK(left.has_value() && left->size() == 1);
  FUZZ_CHECK(left->front().key == day_key);
  if (from_cache) {
    FUZZ_CHECK(left->front() == (*entries)[0]);
  } else {
    FUZZ_CHECK(KeptAfter(left->front().seconds, kWindowStart) == 1);
  }
  return 0;
}
