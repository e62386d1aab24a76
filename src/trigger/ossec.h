// The OSSEC alert-log trigger: counts the segfault alerts of the module in
// the alert log that are dated inside a time window ending now, and compares
// the count with a threshold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/reader.h"

namespace trigger {

// Every file access of the package.
extern platform::FileSystem* fs;
// Every clock reading of the package.
extern platform::Clock now;

class ossecTrigger {
 public:
  // Reads the whole log, and the day files beside it (see day_files.h) of the
  // earlier days that the window reaches, stores the number of matching
  // alerts dated strictly later than now minus the time frame, and gives
  // whether the count exceeds the threshold. Fails only when the log cannot be
  // opened ("failed to read ossec log: %v"); the count is then left as it was.
  platform::Result<bool> ShouldTrigger();

  uint64_t GetCount() const { return count_; }

  // Keeps what the rotated day files hold in the state file at `path` (see
  // count_cache.h): read when a day file is needed, and written when it
  // changes unless `write` is false. Without it every day file is read.
  void UseCountCache(std::string path, bool write) {
    cache_path_ = std::move(path);
    write_cache_ = write;
  }

 private:
  friend ossecTrigger NewOssecTrigger(std::string alert_log_path, uint64_t threshold, platform::Duration time_frame);
  ossecTrigger(platform::Duration time_frame, uint64_t threshold, std::string alert_log_path)
      : time_frame_(time_frame), threshold_(threshold), alert_log_path_(std::move(alert_log_path)) {}

  platform::Duration time_frame_;
  uint64_t threshold_;
  std::string alert_log_path_;
  uint64_t count_ = 0;
  std::string cache_path_;
  bool write_cache_ = false;
};

// A trigger with the count 0.
ossecTrigger NewOssecTrigger(std::string alert_log_path, uint64_t threshold, platform::Duration time_frame);

// The record split rule, for platform::Scanner: a record runs from an alert
// separator up to the next one, or to the end of the input; bytes before the
// first separator are consumed with the first record; input without any
// separator is one record. Asks for more input (advance 0, no token) while a
// record's end is not in sight. Never gives an error.
platform::Split splitAlerts(std::string_view data, bool at_eof);

// The time of an alert record: its header's seconds since the Unix epoch.
// The digits after the point are the record's id in OSSEC's log, not a
// fraction of a second, and play no part. Errors: "not an ossec alert: %s",
// "timestamp not found in: %s", "failed to parse timestamp in %s: %w" (the
// seconds do not fit in 64 bits; wraps the conversion error).
platform::Result<std::chrono::sys_seconds> parseAlertTimestamp(std::string_view record);

}  // namespace trigger
