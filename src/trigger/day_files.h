// OSSEC's rotated day files. Each day's alerts go to
// <alerts dir>/YYYY/Mon/ossec-alerts-DD.log (the local day, Mon the English
// three-letter month); alerts.log is a hard link to the current day's file.
// The first event after local midnight starts the new day's file; a little
// later the finished day is compressed to ossec-alerts-DD.log.gz and its .log
// unlinked, on a quiet host possibly before alerts.log moves on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace trigger {

using Day = std::chrono::year_month_day;

// The local calendar day that holds `seconds` after the Unix epoch; none when
// the year does not fit a broken-down time.
std::optional<Day> LocalDay(int64_t seconds);

// "<alerts_dir>/2024/Mar/ossec-alerts-05.log".
std::string DayFilePath(std::string_view alerts_dir, Day day);

// The days whose files hold alerts that alerts.log does not: from `first` up
// to, not including, the day alerts.log covers (`covered`), and never `today`
// or later.
std::vector<Day> DaysBefore(Day first, Day covered, Day today);

// Counted alerts of one whole second.
struct SecondCount {
  int64_t second = 0;
  uint64_t count = 0;
  friend bool operator==(const SecondCount&, const SecondCount&) = default;
};

// The alerts a day file holds: those the trigger counts (both markers and a
// timestamp), by second.
struct DayFileAlerts {
  // Dated strictly later than the window start given.
  uint64_t in_window = 0;
  // Every second with its count, ascending; left empty when more than
  // kMaxDistinctSeconds seconds turn up (`complete` then false).
  std::vector<SecondCount> seconds;
  bool complete = true;
  // The read error that ended the input early, if one did.
  platform::Error read_error;
};

// A day holds 86,400 seconds; this bounds the memory of a file that claims
// far more.
inline constexpr size_t kMaxDistinctSeconds = 256 * 1024;

// Reads `file` to its end as the trigger reads alerts.log.
DayFileAlerts ReadDayFileAlerts(platform::File& file, int64_t window_start);

// The alerts of `seconds` (ascending) dated strictly later than
// `window_start`.
uint64_t CountAfter(const std::vector<SecondCount>& seconds, int64_t window_start);

class CountCache;

// Counts the alerts dated strictly later than `window_start` in the day files
// of `days` under `alerts_dir`: of each day the .log, or the .log.gz where
// the .log does not exist (also when it goes between the look and the open).
// A day with neither is skipped without a word; a day file that exists but
// cannot be opened is skipped with one log line, and one that fails while it
// is read counts what came before and logs one line. A day file that is
// alerts.log itself (`alerts_log`: its device and inode) is left out.
// A day file that `cache` holds is not read; one read to its end without
// error is added to it.
uint64_t CountDayFiles(std::string_view alerts_dir, const std::vector<Day>& days, int64_t window_start,
                       const std::optional<platform::FileInfo>& alerts_log, CountCache& cache);

}  // namespace trigger
