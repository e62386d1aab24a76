/*
 * Reference readers built on splitAlerts alone. ReadAlertRecordsPlain feeds splitAlerts a buffer
 * capped at kMaxUnconsumed bytes, skips any record that cannot fit, and treats a failed read as
 * the end. ModuleRecordsPlain and CountPlain filter its records by marker and by time.
 * RecordsBySize predicts from a whole string which records fit. ModuleRecordsFast gathers what
 * ReadModuleRecords yields, for comparison.
 */
#include "trigger/plain_alert_reader.h"

#include <algorithm>

#include "trigger/alert_reader.h"
#include "trigger/alert_search.h"
#include "trigger/ossec.h"

namespace trigger {

std::vector<std::string> ReadAlertRecordsPlain(platform::File& file) {
  std::vector<std::string> records;
  std::string buf;  // the unconsumed bytes
  bool ended = false;
  bool skipping = false;
  for (;;) {
    if (skipping) {
      // The separator that ends the skipped bytes may begin at any of them
      // but the first.
      const size_t next = buf.find(kAlertSeparator, 1);
      if (next != std::string::npos) {
        buf.erase(0, next);
        skipping = false;
      } else if (ended) {
        return records;
      } else {
        // Eight bytes, not seven: the search above starts at the second.
        buf.erase(0, buf.size() - std::min(buf.size(), kAlertSeparator.size()));
      }
    }
    if (!skipping && (!buf.empty() || ended)) {
      const platform::Split split = splitAlerts(buf, ended);
      if (split.token) {
        records.emplace_back(*split.token);
        buf.erase(0, split.advance);
        continue;
      }
      if (ended) return records;
      // A full buffer that yields no record holds a record too long to fit, so bytes are dropped
      // up to the next separator.
      if (buf.size() == kMaxUnconsumed) {
        skipping = true;
        continue;
      }
    }
    std::string more(kMaxUnconsumed - buf.size(), '\0');
    auto n = file.Read(more);
    // A failed read ends input just as end of file does, so read errors end the records without an
    // error.
    if (!n || *n == 0) {
      ended = true;
    } else {
      buf.append(more, 0, *n);
    }
  }
}

std::vector<std::string> RecordsBySize(std::string_view log) {
  std::vector<std::string> records;
  size_t start = log.find(kAlertSeparator);
  if (start == std::string_view::npos) {
    if (!log.empty() && log.size() < kMaxUnconsumed) records.emplace_back(log);
    return records;
  }
  while (start != std::string_view::npos) {
    const size_t next = log.find(kAlertSeparator, start + kAlertSeparator.size());
    const size_t end = next == std::string_view::npos ? log.size() : next;
    // A record followed by another must leave room for the next separator, while the last one may
    // use all but one byte of the limit.
    const size_t room = next == std::string_view::npos ? kMaxUnconsumed - 1 : kMaxUnconsumed - kAlertSeparator.size();
    if (end - start <= room) records.emplace_back(log.substr(start, end - start));
    start = next;
  }
  return records;
}

std::vector<std::string> ModuleRecordsPlain(platform::File& file) {
  std::vector<std::string> records = ReadAlertRecordsPlain(file);
  std::erase_if(records, [](const std::string& r) {
    // A record lacking the leading separator comes only from input that holds none, and it is
    // dropped.
    return !r.starts_with(kAlertSeparator) || r.find(kModuleMarker) == std::string::npos;
  });
  return records;
}

std::vector<std::string> ModuleRecordsFast(platform::File& file, size_t block_size) {
  std::vector<std::string> records;
  ReadModuleRecords(file, [&](std::string_view r) { records.emplace_back(r); }, block_size);
  return records;
}

uint64_t CountPlain(platform::File& file, int64_t after_seconds) {
  uint64_t count = 0;
  for (const std::string& r : ReadAlertRecordsPlain(file)) {
    if (r.find(kRuleMarker) == std::string::npos || r.find(kModuleMarker) == std::string::npos) continue;
    auto at = parseAlertTimestamp(r);
    // A record whose header fails to parse is skipped. Seconds equal to after_seconds do not
    // count.
    if (at && at->time_since_epoch().count() > after_seconds) ++count;
  }
  return count;
}

}  // namespace trigger
