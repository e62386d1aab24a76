/*
 * Counts the alerts in OSSEC's rotated day files that a time window reaches, reading each day's
 * .log or else its .gz. CountDayFiles walks the day list, skips years and months whose directory
 * is absent, and passes each day's path to CountDayFile. CountDayFile stats the file, answers from
 * the cache when it can, and otherwise opens the file and runs ReadDayFileAlerts over it. That
 * reader feeds each counted alert's second into SecondCollector. Its sorted, folded list is cached
 * only when the file was read to its end and did not change, so CountAfter can answer later
 * windows from it by binary search.
 */
#include "trigger/day_files.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "platform/gzip.h"
#include "platform/log.h"
#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/count_cache.h"
#include "trigger/ossec.h"

namespace trigger {

namespace {

// Collects the counted seconds in file order, where they mostly rise: equal
// neighbours fold at once, the rest is sorted and folded when the list grows.
class SecondCollector {
 public:
  // Equal neighbours fold at once: the seconds 10, 10, 11 become {10,2},{11,1}. Once complete_ is
  // false, every later second is ignored.
  void Add(int64_t second) {
    if (!complete_) return;
    if (!seconds_.empty() && seconds_.back().second == second) {
      ++seconds_.back().count;
      return;
    }
    seconds_.push_back({second, 1});
    // Folding at twice the bound keeps memory near 2*kMaxDistinctSeconds entries however the
    // seconds arrive.
    if (seconds_.size() > 2 * kMaxDistinctSeconds) Fold();
  }

  // Ascending, or empty when there were too many.
  std::vector<SecondCount> Take(bool& complete) {
    Fold();
    complete = complete_;
    return std::move(seconds_);
  }

 private:
  void Fold() {
    if (!complete_) return;
    // Sorting is skipped for the usual rising order; the stable sort makes equal seconds adjacent
    // for the fold below.
    if (!std::is_sorted(seconds_.begin(), seconds_.end(),
                        [](const SecondCount& a, const SecondCount& b) { return a.second < b.second; })) {
      std::stable_sort(seconds_.begin(), seconds_.end(),
                       [](const SecondCount& a, const SecondCount& b) { return a.second < b.second; });
    }
    // In-place compaction with `out` as the write index: {5,1},{5,2},{7,1} becomes {5,3},{7,1}
    // with out 2.
    size_t out = 0;
    for (size_t i = 0; i < seconds_.size(); ++i) {
      if (out > 0 && seconds_[out - 1].second == seconds_[i].second) {
        seconds_[out - 1].count += seconds_[i].count;
      } else {
        seconds_[out++] = seconds_[i];
      }
    }
    seconds_.resize(out);
    // After giving up, Take yields an empty list and complete false, so the caller does not cache
    // it; in_window is counted apart and stays right.
    if (seconds_.size() > kMaxDistinctSeconds) {
      complete_ = false;
      seconds_ = {};
    }
  }

  std::vector<SecondCount> seconds_;
  bool complete_ = true;
};

// With no alerts.log info (its stat failed), no day file is taken for alerts.log.
bool SameFile(const platform::FileInfo& a, const std::optional<platform::FileInfo>& b) {
  return b && a.device == b->device && a.inode == b->inode;
}

uint64_t CountDayFile(const std::string& log_path, int64_t window_start,
                      const std::optional<platform::FileInfo>& alerts_log, CountCache& cache) {
  // The .log is tried first; a missing .log moves on to the .gz, and if both are missing the loop
  // ends and the day counts 0.
  for (const bool gz : {false, true}) {
    const std::string path = gz ? log_path + ".gz" : log_path;
    auto looked = fs->Stat(path);
    if (!looked) {
      if (platform::IsNotExist(looked.error())) continue;
      platform::Logf("skipping ossec day file: %v", {looked.error()});
      return 0;
    }
    // Identity is checked again after the open, since the path may be replaced between the look
    // and the open.
    if (SameFile(*looked, alerts_log)) return 0;
    if (S_ISREG(looked->mode)) {
      if (const auto* kept = cache.Find(KeyOf(*looked))) return CountAfter(*kept, window_start);
    }
    auto file = fs->Open(path);
    if (!file) {
      // The .log may go between the look and the open: its .gz then holds the day.
      if (!gz && platform::IsNotExist(file.error())) continue;
      platform::Logf("skipping ossec day file: %v", {file.error()});
      return 0;
    }
    auto opened = (*file)->Stat();
    if (!opened) {
      platform::Logf("skipping ossec day file: %v", {opened.error()});
      return 0;
    }
    if (!S_ISREG(opened->mode)) {
      platform::Logf("skipping ossec day file: %v", {platform::Errorf("open %s: not a regular file", {path})});
      return 0;
    }
    if (SameFile(*opened, alerts_log)) return 0;
    // For the .gz the reader sees decompressed text, so both forms are counted by the same rule.
    std::unique_ptr<platform::File> text = gz ? platform::NewGzipReader(std::move(*file), path) : std::move(*file);
    DayFileAlerts alerts = ReadDayFileAlerts(*text, window_start);
    if (alerts.read_error) {
      // Not kept: the damage may be a file still being written.
      platform::Logf("ossec day file counted up to a read error: %v", {alerts.read_error});
    } else if (alerts.complete) {
      // Kept only when the file did not change while it was read.
      auto after = text->Stat();
      // If the second stat fails or its key differs from the one at open, the counts are not
      // cached.
      if (after && KeyOf(*after) == KeyOf(*opened)) cache.Add(KeyOf(*opened), std::move(alerts.seconds));
    }
    // Also returned after a read error: the alerts read before the error still count.
    return alerts.in_window;
  }
  return 0;
}

}  // namespace

std::optional<Day> LocalDay(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return Day(std::chrono::year(tm.tm_year + 1900), std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
             std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
}

std::string DayFilePath(std::string_view alerts_dir, Day day) {
  // OSSEC names the months in English whatever the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char tail[48];
  std::snprintf(tail, sizeof tail, "/%04d/%s/ossec-alerts-%02u.log", static_cast<int>(day.year()),
                kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<unsigned>(day.day()));
  return std::string(alerts_dir) + tail;
}

std::vector<Day> DaysBefore(Day first, Day covered, Day today) {
  // With first Mar 3, covered Mar 5 and today Mar 6, end is Mar 5 and the days are Mar 3 and Mar
  // 4; first at or after end gives none.
  const std::chrono::sys_days end = std::min(std::chrono::sys_days(covered), std::chrono::sys_days(today));
  std::vector<Day> days;
  for (std::chrono::sys_days d = first; d < end; d += std::chrono::days(1)) days.emplace_back(d);
  return days;
}

DayFileAlerts ReadDayFileAlerts(platform::File& file, int64_t window_start) {
  DayFileAlerts alerts;
  SecondCollector seconds;
  // The rule matches ShouldTrigger's: records lacking the rule marker or a timestamp are skipped.
  alerts.read_error = ReadModuleRecords(file, [&](std::string_view record) {
    if (record.find(kRuleMarker) == std::string_view::npos) return;
    auto at = parseAlertTimestamp(record);
    if (!at) return;
    const int64_t second = at->time_since_epoch().count();
    if (second > window_start) ++alerts.in_window;
    seconds.Add(second);
  });
  alerts.seconds = seconds.Take(alerts.complete);
  return alerts;
}

uint64_t CountAfter(const std::vector<SecondCount>& seconds, int64_t window_start) {
  // With {10,3},{20,1},{30,2} and window_start 20, upper_bound lands on 30 and the count is 2.
  auto it = std::upper_bound(seconds.begin(), seconds.end(), window_start,
                             [](int64_t start, const SecondCount& s) { return start < s.second; });
  uint64_t count = 0;
  for (; it != seconds.end(); ++it) count += it->count;
  return count;
}

uint64_t CountDayFiles(std::string_view alerts_dir, const std::vector<Day>& days, int64_t window_start,
                       const std::optional<platform::FileInfo>& alerts_log, CountCache& cache) {
  // A long window passes many years and months that OSSEC kept nothing of:
  // one look at each year's and month's directory spares the looks at its
  // days. A look that fails otherwise leaves it to the day files.
  const auto exists = [](const std::string& dir) {
    auto looked = fs->Stat(dir);
    // Only "not exist" counts as absent; other errors leave the days to be looked at.
    return looked || !platform::IsNotExist(looked.error());
  };
  uint64_t count = 0;
  std::string year_dir, month_dir;
  bool year_exists = false, month_exists = false;
  for (const Day& day : days) {
    const std::string path = DayFilePath(alerts_dir, day);
    // month_slash ends the year part; the search starts past alerts_dir and its own slash.
    // day_slash ends the month part.
    const size_t month_slash = path.find('/', alerts_dir.size() + 1);
    const size_t day_slash = path.rfind('/');
    if (path.compare(0, month_slash, year_dir) != 0) {
      year_dir = path.substr(0, month_slash);
      year_exists = exists(year_dir);
      // A new year forces a new look at its month.
      month_dir.clear();
    }
    // A missing year skips all its days without a look at any month directory.
    if (!year_exists) continue;
    if (path.compare(0, day_slash, month_dir) != 0) {
      month_dir = path.substr(0, day_slash);
      month_exists = exists(month_dir);
    }
    if (month_exists) count += CountDayFile(path, window_start, alerts_log, cache);
  }
  return count;
}

}  // namespace trigger
